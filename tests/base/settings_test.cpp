/*
 * Runs settings texts through the parser and compares the stored fields, the remarks and the
 * request timeout with tables of expected values. The same table of texts is parsed whole and in
 * chunks, and both ways must agree, so a new case there tests the line rules and the chunk borders
 * at once. Random texts then look for borders the table leaves out. The later tests go through
 * real files: which path is read, what is refused and with which message. They work in temporary
 * directories, and one changes the process's current directory for a moment.
 */
#include "base/settings.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/support.h"

namespace velmorad::base {
namespace {

using testing::TempDir;

// What a settings text should give, with the defaults filled in, so that a case states just what
// differs from them. The strings stand for the fixed character arrays of LinkSettings.
struct Expected {
  int16_t port_index = 0;
  uint16_t port_address = 0x3F8;
  int16_t irq = 4;
  int32_t timeout_ms = 300000;
  std::string directory;
  std::string device;
};

// The name is printed with a failing check. The text is a std::string because one case has a NUL
// in its middle, which a plain C string would end at.
struct SettingsCase {
  const char* name;
  std::string file;
  Expected expected;
};

// This and the helpers below change at most one field each. A case built with them therefore also
// proves that its line leaves the other fields alone: COM3 alone must not move the address or the
// IRQ away from the defaults.
Expected defaults() { return Expected{}; }
// The index counts from 0 while the COM number counts from 1: COM2 gives 1, and COM0 or a COM
// without digits gives -1.
Expected port(int16_t index) {
  Expected e;
  e.port_index = index;
  return e;
}
// The address is unsigned and the IRQ signed, so the same low 16 bits read differently:
// PortAddress=-1 is expected as 0xFFFF, PortIrq=-1 as -1.
Expected address(uint16_t value) {
  Expected e;
  e.port_address = value;
  return e;
}
Expected irq(int16_t value) {
  Expected e;
  e.irq = value;
  return e;
}
// Takes milliseconds although the file gives seconds: TimeoutSeconds=30 is expected as 30000.
Expected timeout(int32_t ms) {
  Expected e;
  e.timeout_ms = ms;
  return e;
}
Expected directory(const std::string& text) {
  Expected e;
  e.directory = text;
  return e;
}
Expected device(const std::string& text) {
  Expected e;
  e.device = text;
  return e;
}

std::string repeat(char c, std::size_t count) { return std::string(count, c); }
// A path of `length` characters: "/p" and then letters and digits.
std::string long_path(std::size_t length) {
  // The character at a position depends on that position alone: index 2 gives c, and index 26
  // gives a. A shorter path is thus the beginning of a longer one, and a cut at the wrong place
  // shows up as a different string.
  std::string path = "/p";
  while (path.size() < length) path += static_cast<char>('a' + path.size() % 26);
  return path;
}

// The two strings are compared up to their first NUL; what lies behind it does not count here, as
// it does in same_settings.
void expect_settings(const LinkSettings& got, const Expected& want, const std::string& name) {
  EXPECT_EQ(got.port_index, want.port_index) << name;
  EXPECT_EQ(got.port_address, want.port_address) << name;
  EXPECT_EQ(got.irq, want.irq) << name;
  EXPECT_EQ(got.timeout_ms, want.timeout_ms) << name;
  EXPECT_EQ(std::string(got.transaction_directory), want.directory) << name;
  EXPECT_EQ(std::string(got.serial_device), want.device) << name;
  // Whatever was stored, the fields stay NUL-terminated strings.
  EXPECT_EQ(got.transaction_directory[SETTINGS_DIRECTORY_SIZE - 1], '\0') << name;
  EXPECT_EQ(got.serial_device[SETTINGS_DEVICE_SIZE - 1], '\0') << name;
}

// Builds the table anew on each call. Two tests use it: one compares with the expected fields, the
// other uses just the texts and compares chunked parsing with whole parsing.
std::vector<SettingsCase> settings_cases() {
  Expected example;
  example.port_index = 1;
  example.port_address = 0x2F8;
  example.irq = 3;
  example.timeout_ms = 120000;
  example.directory = "C:\\ICV\\";
  const std::string example_lines[] = {"SerialPort=COM2",
                                       "PortAddress=0x2F8",
                                       "PortIrq=3",
                                       "TimeoutSeconds=120",
                                       "TransactionDirectory=C:\\ICV\\",
                                       "END"};
  // The same lines with both line endings must give the same fields. The case without END cuts the
  // last 5 bytes, which are END, CR and LF.
  std::string example_crlf, example_lf;
  for (const std::string& line : example_lines) {
    example_crlf += line + "\r\n";
    example_lf += line + "\n";
  }

  Expected port_only;
  port_only.port_index = 2;

  // A piece of a line holds at most 79 characters. TransactionDirectory= takes 21 of them and
  // leaves 58 for the value; SerialDevice= takes 13 and leaves 66.
  const std::string path58 = long_path(58);
  const std::string path70 = long_path(70);
  // The prefix /dev/serial/by-id/ has 18 characters, so 48 more make the longest device that fits
  // and 72 more make 90, of which 24 are cut.
  const std::string path66 = "/dev/serial/by-id/" + long_path(48);
  const std::string path90 = "/dev/serial/by-id/" + long_path(72);

  // Numbers wrap instead of being refused. COM65537 is index 65536, whose low 16 bits are 0, and
  // PortIrq=32768 becomes -32768. The timeout keeps 32 bits, before and after the multiplication:
  // 2147484 s is 2147484000 ms, less 4294967296 is -2147483296, and 4294967297 s is first 1 s,
  // then 1000 ms. Addresses follow C notation, so 01370 is octal for 760, or 0x2F8, while 2F8
  // without 0x stops at the F and gives 2.
  return {
      {"empty file", "", defaults()},
      {"comments and blank lines", "; settings\n\n   \n# COM2 here\nSerialPort is COM2\n",
       defaults()},
      {"example with CR LF", example_crlf, example},
      {"example with LF", example_lf, example},
      {"example with CR LF and no END", example_crlf.substr(0, example_crlf.size() - 5), example},

      // Key prefixes: letters without case, everything else exact, at the very start.
      {"lower case key", "serialport=com2\n", port(1)},
      {"upper case key", "SERIALPORT=COM2\n", port(1)},
      {"mixed case keys", "portaddress=0X2f8\nPORTIRQ=7\ntimeoutseconds=10\n",
       [] {
         // The hex prefix may be 0X as well as 0x. All three keys must be recognised in their odd
         // spellings; the port index is not given and stays 0.
         Expected e;
         e.port_address = 0x2F8;
         e.irq = 7;
         e.timeout_ms = 10000;
         return e;
       }()},
      {"blank before key", " SerialPort=COM2\n", defaults()},
      {"tab before key", "\tPortIrq=3\n", defaults()},
      {"blank before =", "PortIrq =3\n", defaults()},
      {"blanks around =", "PortIrq = 3\n", defaults()},
      {"blank between = and COM", "SerialPort= COM2\n", defaults()},
      {"blank after the whole prefix is white space of the number", "PortIrq= 3\n", irq(3)},
      {"misspelt key", "SerialPrt=COM2\nPortIRQ:3\n", defaults()},
      {"CR inside a key is dropped", "Port\rIrq=5\r\n", irq(5)},

      // Decimal numbers.
      {"remark after IRQ", "PortIrq=3    ; the second port\n", irq(3)},
      {"COM1", "SerialPort=COM1\n", port(0)},
      {"COM0", "SerialPort=COM0\n", port(-1)},
      {"COM without number", "SerialPort=COM\n", port(-1)},
      {"COM without number, last line", "SerialPort=COM", port(-1)},
      {"COM with letters", "SerialPort=COMx\n", port(-1)},
      {"COM with sign and blank", "SerialPort=COM +3\n", port(2)},
      {"COM negative", "SerialPort=COM-1\n", port(-2)},
      {"COM low 16 bits", "SerialPort=COM65537\n", port(0)},
      {"COM alone keeps address and IRQ", "SerialPort=COM3\n", port_only},
      {"IRQ negative", "PortIrq=-1\n", irq(-1)},
      {"IRQ low 16 bits", "PortIrq=65539\n", irq(3)},
      {"IRQ wraps to negative", "PortIrq=32768\n", irq(-32768)},
      {"IRQ empty", "PortIrq=\n", irq(0)},
      {"timeout 30 s", "TimeoutSeconds=30\n", timeout(30000)},
      {"timeout zero", "TimeoutSeconds=0\n", timeout(0)},
      {"timeout empty", "TimeoutSeconds=\n", timeout(0)},
      {"timeout negative", "TimeoutSeconds=-5\n", timeout(-5000)},
      {"timeout product wraps", "TimeoutSeconds=2147484\n", timeout(-2147483296)},
      {"timeout number wraps", "TimeoutSeconds=4294967297\n", timeout(1000)},
      {"timeout many digits", "TimeoutSeconds=99999999999999999999999999\n", timeout(-1610613736)},

      // The port address in C notation, low 16 bits.
      {"address hex", "PortAddress=0x2F8\n", address(0x2F8)},
      {"address hex lower case", "PortAddress=0x2f8\n", address(0x2F8)},
      {"address decimal", "PortAddress=760\n", address(0x2F8)},
      {"address octal", "PortAddress=01370\n", address(0x2F8)},
      {"address hex without 0x", "PortAddress=2F8\n", address(2)},
      {"address 3F8 without 0x", "PortAddress=3F8\n", address(3)},
      {"address minus one", "PortAddress=-1\n", address(0xFFFF)},
      {"address empty", "PortAddress=\n", address(0)},
      {"address 0x without digits", "PortAddress=0x\n", address(0)},
      {"address octal stops at 8", "PortAddress=0778\n", address(077)},
      {"address low 16 bits", "PortAddress=0x102F8\n", address(0x2F8)},
      {"address blank and remark", "PortAddress=  0x3e8 COM3\n", address(0x3E8)},

      // The transaction directory: the rest of the line, as read.
      {"directory", "TransactionDirectory=C:\\ICV\\\n", directory("C:\\ICV\\")},
      {"directory, last line without LF", "PortIrq=5\nTransactionDirectory=C:\\TRANS\\",
       [] {
         // The last line has no LF and must still be stored whole. A directory value keeps its
         // blanks and its case, unlike the numbers, which skip leading blanks.
         Expected e = directory("C:\\TRANS\\");
         e.irq = 5;
         return e;
       }()},
      {"directory blanks and case kept", "transactiondirectory= /srv/Icv/ \n",
       directory(" /srv/Icv/ ")},
      {"directory empty", "TransactionDirectory=\n", directory("")},
      {"directory empty, last line", "TransactionDirectory=", directory("")},
      {"directory given twice", "TransactionDirectory=C:\\LONGNAME\\\nTransactionDirectory=D:\\\n",
       directory("D:\\")},
      {"empty directory replaces the old one",
       "TransactionDirectory=C:\\ICV\\\nTransactionDirectory=\n", directory("")},
      {"directory of 58 characters", "TransactionDirectory=" + path58 + "\n", directory(path58)},
      {"directory of 58 characters, CR LF", "TransactionDirectory=" + path58 + "\r\n",
       directory(path58)},
      {"directory of 70 characters is cut", "TransactionDirectory=" + path70 + "\n",
       directory(path70.substr(0, 58))},
      {"rest of a long directory read as a line", "TransactionDirectory=" + path58 + "PortIrq=9\n",
       [&] {
         // The key and 58 characters fill a piece of 79 exactly, so PortIrq=9 begins the next
         // piece and is obeyed like a line of its own. In the case after this one the next piece
         // begins with END, and the PortIrq=9 behind it is no longer read.
         Expected e = directory(path58);
         e.irq = 9;
         return e;
       }()},
      {"rest of a long directory is END", "TransactionDirectory=" + path58 + "ENDofit\nPortIrq=9\n",
       directory(path58)},
      {"NUL ends the value",
       std::string("TransactionDirectory=ab\0cd\n", sizeof "TransactionDirectory=ab\0cd\n" - 1),
       directory("ab")},

      // The serial device: the rest of the line, at most 66 characters.
      {"device", "SerialDevice=/dev/ttyUSB0\n", device("/dev/ttyUSB0")},
      {"device any case, CR LF", "serialDEVICE=/dev/pts/7\r\n", device("/dev/pts/7")},
      {"device blank before key", " SerialDevice=/dev/ttyUSB0\n", defaults()},
      {"device of 66 characters", "SerialDevice=" + path66 + "\n", device(path66)},
      {"long device is cut", "SerialDevice=" + path90 + "\n", device(path90.substr(0, 66))},
      {"device given twice", "SerialDevice=/dev/ttyUSB0\nSerialDevice=/dev/ttyS1",
       device("/dev/ttyS1")},
      {"device with port", "SerialPort=COM2\nSerialDevice=/dev/ttyACM0\n",
       [] {
         // The device and the port number are separate fields, and setting one does not clear the
         // other.
         Expected e = device("/dev/ttyACM0");
         e.port_index = 1;
         return e;
       }()},

      // Repetition, END and the 79-character pieces.
      {"last value wins", "SerialPort=COM2\nPortIrq=3\nSerialPort=COM4\n",
       [] {
         // COM4 replaces COM2, and the IRQ set between them stays. In the cases below, 79
         // semicolons fill a piece, so what follows on the same line is read as a new one. Dropped
         // CRs take no room: 70 semicolons, 9 CRs and the 9 characters of PortIrq=6 are one piece
         // of 79, which begins with a semicolon and sets nothing. After 78 semicolons the LF is
         // the 79th character, after 79 it is a piece by itself; either way the next line is read
         // normally.
         Expected e = port(3);
         e.irq = 3;
         return e;
       }()},
      {"setting after END", "PortIrq=5\nEND\nPortIrq=6\n", irq(5)},
      {"lower case end", "PortIrq=5\nend\nPortIrq=6\n", irq(5)},
      {"ENDING stops", "PortIrq=5\nENDING\nPortIrq=6\n", irq(5)},
      {"end of settings stops", "PortIrq=5\nend of settings\nPortIrq=6\n", irq(5)},
      {"blank before END", "PortIrq=5\n END\nPortIrq=6\n", irq(6)},
      {"END as the last line without LF", "PortIrq=5\nEND", irq(5)},
      {"100-character comment, END from the 80th character",
       repeat(';', 79) + "END" + repeat('-', 18) + "\nPortIrq=6\n", defaults()},
      {"100-character comment, a setting from the 80th character",
       repeat(';', 79) + "PortIrq=3" + repeat(' ', 12) + "\nPortIrq=7x\n", irq(7)},
      {"100-character comment ending in a setting piece",
       repeat(';', 79) + "PortIrq=3" + repeat(' ', 12) + "\n", irq(3)},
      {"line of 78 characters is one piece", repeat(';', 78) + "\nPortIrq=6\n", irq(6)},
      {"line of 79 characters: the LF is a piece alone", repeat(';', 79) + "\nPortIrq=6\n", irq(6)},
      {"CRs do not count towards a piece", repeat(';', 70) + repeat('\r', 9) + "PortIrq=6\n",
       defaults()},
      {"a setting line longer than 79 characters", "PortIrq=3" + repeat(' ', 70) + "PortIrq=8\n",
       irq(8)},

      // Ctrl-Z ends the file.
      {"Ctrl-Z before a setting", "PortIrq=5\r\n\x1aPortIrq=6\r\n", irq(5)},
      {"Ctrl-Z inside a line ends it",
       "PortIrq=5\x1a"
       "7\n",
       irq(5)},
      {"Ctrl-Z ends the directory",
       "TransactionDirectory=C:\\X\\\x1a"
       "more\n",
       directory("C:\\X\\")},
      {"Ctrl-Z at the start", "\x1aPortIrq=5\n", defaults()},
      {"no final LF", "PortIrq=5\nTimeoutSeconds=45",
       [] {
         // A last line without LF counts, here as 45 times 1000 ms. In the Ctrl-Z case above that
         // has a 7 after the \x1a, the literal is split because a hex escape takes in all the hex
         // digits that follow it, and the 7 would become part of the escape.
         Expected e = irq(5);
         e.timeout_ms = 45000;
         return e;
       }()},
  };
}

TEST(Settings, FilesAndTheSettingsTheyGive) {
  for (const SettingsCase& c : settings_cases()) {
    expect_settings(parse_settings_text(c.file), c.expected, c.name);
  }
}

// Compares the two arrays to their last byte, not just to the NUL, so leftovers of a longer value
// behind a shorter one would count as a difference. The fields are compared one by one because a
// struct may have padding bytes with no fixed content.
bool same_settings(const LinkSettings& a, const LinkSettings& b) {
  return a.port_index == b.port_index && a.port_address == b.port_address && a.irq == b.irq &&
         a.timeout_ms == b.timeout_ms &&
         std::memcmp(a.transaction_directory, b.transaction_directory,
                     sizeof a.transaction_directory) == 0 &&
         std::memcmp(a.serial_device, b.serial_device, sizeof a.serial_device) == 0;
}

// Feeds the text in pieces of the given sizes, starting over when the list runs out. The list must
// not be empty, and a list of zeros alone would never reach the end of the text. The reader stores
// into the settings handed over at the beginning, so they have to live until it is done.
LinkSettings parse_in_chunks(const std::string& file, const std::vector<std::size_t>& sizes) {
  LinkSettings settings;
  SettingsReader reader;
  settings_reader_begin(reader, settings);
  std::size_t at = 0;
  for (std::size_t i = 0; at < file.size(); ++i) {
    // The last chunk is cut to what is left, so the reader is never handed bytes past the text.
    std::size_t size = std::min(sizes[i % sizes.size()], file.size() - at);
    bool more = settings_reader_feed(reader, file.data() + at, size);
    // Feeding goes on after the settings have ended, so this also checks that a finished reader
    // keeps answering false.
    EXPECT_EQ(more, !reader.finished);
    at += size;
  }
  // A last line without LF is complete only now; without this call its setting could be missing
  // from the result.
  settings_reader_end(reader);
  return settings;
}

// Where a chunk ends must not matter, be it inside a key, between CR and LF or at the border of a
// 79-character piece. Size 1 cuts at every place, and 78, 79 and 80 lie around the piece length.
// The fixed seed makes a failure repeatable.
TEST(Settings, ChunkedFeedingGivesTheSameSettings) {
  std::mt19937 random(12345);
  for (const SettingsCase& c : settings_cases()) {
    const LinkSettings whole = parse_settings_text(c.file);
    for (std::size_t size : {1, 2, 3, 7, 78, 79, 80}) {
      EXPECT_TRUE(same_settings(parse_in_chunks(c.file, {size}), whole))
          << c.name << " by " << size;
    }
    // Fifty sizes from 1 to 20 are used in turn, so the cuts fall at irregular places that no
    // single fixed size gives.
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 50; ++i)
      sizes.push_back(std::uniform_int_distribution<std::size_t>(1, 20)(random));
    EXPECT_TRUE(same_settings(parse_in_chunks(c.file, sizes), whole)) << c.name << " random";
  }
}

// There are no expected values for these texts; the whole parse is the measure for the other two
// ways. The ASSERT forms stop at the first text that differs and print it, instead of going on
// through the 3000 rounds.
TEST(Settings, ChunkedFeedingOfRandomFiles) {
  // Fragments that mean something to the parser, so that a random row of them often forms keys,
  // numbers and endings. Two runs of 40 semicolons make 80 characters and so pass the piece
  // length. The NUL is built with a count because a literal would end at it.
  const std::string pieces[] = {"SerialPort=COM",
                                "PortAddress=",
                                "PortIrq=",
                                "TimeoutSeconds=",
                                "TransactionDirectory=",
                                "SerialDevice=",
                                "END",
                                "end",
                                "\r",
                                "\n",
                                "\r\n",
                                "\x1a",
                                " ",
                                "0x",
                                "-",
                                "7",
                                "99999",
                                "C:\\",
                                std::string(40, ';'),
                                std::string(1, '\0')};
  std::mt19937 random(99);
  for (int round = 0; round < 3000; ++round) {
    std::string file;
    const int count = std::uniform_int_distribution<int>(0, 40)(random);
    for (int i = 0; i < count; ++i) {
      // Both ends of the distribution are included, hence the size less 1 as the upper one.
      file += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(random)];
    }
    const LinkSettings whole = parse_settings_text(file);
    std::vector<SettingsNote> notes;
    // Asking for remarks must not change the fields, whatever the text holds.
    ASSERT_TRUE(same_settings(parse_settings_text(file, &notes), whole)) << file;
    for (const SettingsNote& note : notes) ASSERT_GE(note.line, 1) << file;
    // With sizes up to 90, a chunk can also be longer than a piece of 79 characters and hold
    // several lines.
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 20; ++i)
      sizes.push_back(std::uniform_int_distribution<std::size_t>(1, 90)(random));
    ASSERT_TRUE(same_settings(parse_in_chunks(file, sizes), whole)) << file;
  }
}

// The first feed already meets END and answers false. A caller that feeds on regardless must
// change nothing: the later PortIrq=6 is ignored, the answer stays false, and ending a finished
// reader is allowed.
TEST(Settings, ReaderStopsAtEnd) {
  LinkSettings settings;
  SettingsReader reader;
  settings_reader_begin(reader, settings);
  const std::string first = "PortIrq=5\nEND\n";
  EXPECT_FALSE(settings_reader_feed(reader, first.data(), first.size()));
  const std::string later = "PortIrq=6\n";
  EXPECT_FALSE(settings_reader_feed(reader, later.data(), later.size()));
  settings_reader_end(reader);
  EXPECT_EQ(settings.irq, 5);
}

TEST(Settings, ReadSettingsFromAFile) {
  TempDir dir;
  const std::string path = dir.file("VELMORAD.SET");
  // Far more than one read's worth of comments before the settings.
  std::string file;
  for (int i = 0; i < 400; ++i) file += "; comment line " + std::to_string(i) + "\r\n";
  file += "SerialPort=COM2\r\nSerialDevice=" + dir.path + "/tty\r\nTimeoutSeconds=30\r\nEND\r\n";
  // This stands behind END. As the IRQ is set to 11 before the read, a stored 9 and a reset to the
  // default 4 would both be noticed.
  file += "PortIrq=9\r\n";
  testing::write_file(path, file);

  LinkSettings settings;
  settings.irq = 11;  // a field the file does not give keeps what it held
  ASSERT_TRUE(read_settings(settings, path.c_str()));
  EXPECT_EQ(settings.port_index, 1);
  EXPECT_EQ(settings.port_address, 0x3F8);
  EXPECT_EQ(settings.irq, 11);
  EXPECT_EQ(settings.timeout_ms, 30000);
  EXPECT_EQ(std::string(settings.serial_device), dir.path + "/tty");
  EXPECT_STREQ(settings.transaction_directory, "");
}

// A failed read returns false and leaves the settings as they were, here at the defaults, so the
// caller can go on with them.
TEST(Settings, ReadSettingsWithoutAFile) {
  TempDir dir;
  LinkSettings settings;
  EXPECT_FALSE(read_settings(settings, dir.file("VELMORAD.SET").c_str()));
  expect_settings(settings, defaults(), "missing file");

  // A directory by that name is no settings file either.
  ASSERT_EQ(mkdir(dir.file("VELMORAD.SET").c_str(), 0755), 0);
  EXPECT_FALSE(read_settings(settings, dir.file("VELMORAD.SET").c_str()));
  expect_settings(settings, defaults(), "directory");
}

// An empty file gives the same fields as a missing one but counts as read; the return value alone
// tells the two apart.
TEST(Settings, EmptyFileIsReadAndKeepsDefaults) {
  TempDir dir;
  testing::write_file(dir.file("VELMORAD.SET"), "");
  LinkSettings settings;
  EXPECT_TRUE(read_settings(settings, dir.file("VELMORAD.SET").c_str()));
  expect_settings(settings, defaults(), "empty file");
}

// The timeout is set directly here, without a parser. Values above 0 are used as they are; 0 and
// negative ones, such as the -2147483296 that 2147484 s wraps to, give the built-in timeout.
TEST(Settings, RequestTimeoutFollowsAPositiveSetting) {
  struct {
    int32_t timeout_ms;
    int64_t expected;
  } const cases[] = {{30000, 30000},
                     {300000, 300000},
                     {1000, 1000},
                     {0, BUILTIN_REQUEST_TIMEOUT_MS},
                     {-5000, BUILTIN_REQUEST_TIMEOUT_MS},
                     {-2147483296, BUILTIN_REQUEST_TIMEOUT_MS}};
  for (const auto& c : cases) {
    LinkSettings settings;
    settings.timeout_ms = c.timeout_ms;
    EXPECT_EQ(request_timeout_ms(settings), c.expected) << c.timeout_ms;
  }
}

// A wrapped product may look like a good timeout, so its sign is not enough. The stored 1000 that
// comes from 4294967297 s must give the built-in timeout, although a 1000 set directly gives 1000
// ms in the test above. In the same way -4294967 s is -4294967000 ms, and adding 4294967296 leaves
// a positive 296. 2147483 is the largest number of seconds whose product fits in 32 bits. A later
// good line makes up for an earlier one that wrapped.
TEST(Settings, ATimeoutThatWrapsGivesTheBuiltInDeadline) {
  struct {
    const char* file;
    int32_t shown_ms;  // what the screen divides by 1000: as the reader always stored it
    int64_t deadline_ms;
  } const cases[] = {
      {"TimeoutSeconds=300\n", 300000, 300000},
      {"TimeoutSeconds=2147483\n", 2147483000, 2147483000},
      // 4294968 s is 4294968000 ms: past 32 bits it wraps to 704 ms.
      {"TimeoutSeconds=4294968\n", 704, BUILTIN_REQUEST_TIMEOUT_MS},
      {"TimeoutSeconds=4294967297\n", 1000, BUILTIN_REQUEST_TIMEOUT_MS},
      {"TimeoutSeconds=2147484\n", -2147483296, BUILTIN_REQUEST_TIMEOUT_MS},
      {"TimeoutSeconds=-4294967\n", 296, BUILTIN_REQUEST_TIMEOUT_MS},
      {"TimeoutSeconds=0\n", 0, BUILTIN_REQUEST_TIMEOUT_MS},
      {"TimeoutSeconds=4294968\nTimeoutSeconds=45\n", 45000, 45000},
  };
  for (const auto& c : cases) {
    const LinkSettings settings = parse_settings_text(c.file);
    EXPECT_EQ(settings.timeout_ms, c.shown_ms) << c.file;
    EXPECT_EQ(request_timeout_ms(settings), c.deadline_ms) << c.file;
  }
}

struct NoteCase {
  const char* name;
  std::string file;
  std::vector<std::string> notes;  // "line: text", in order
};

// Parses the text twice, with and without remarks, and turns the remarks into lines that a case
// can state as plain strings. Their order is kept and is part of the comparison.
std::vector<std::string> notes_of(const std::string& file) {
  std::vector<SettingsNote> notes;
  const LinkSettings with_notes = parse_settings_text(file, &notes);
  // Remarks never change what the reader gives.
  EXPECT_TRUE(same_settings(with_notes, parse_settings_text(file))) << file;
  std::vector<std::string> lines;
  for (const SettingsNote& note : notes)
    lines.push_back(std::to_string(note.line) + ": " + note.text);
  return lines;
}

// A remark is about a line that probably does not do what its writer meant; the fields stay as the
// parser gives them. The cases without remarks matter as much as the others: comment lines,
// unknown keys such as Hello= and a unit set off by a blank must stay quiet.
TEST(Settings, RemarksOnLinesThatLookWrong) {
  // With a / behind it this is 71 characters long. The cut after the 58th also takes the /, so one
  // line earns two remarks, first on the length and then on the missing /.
  const std::string path70 = long_path(70);
  const std::string device90 = "/dev/serial/by-id/" + long_path(72);
  // Up to two wrong letters still count as a misspelling: TimoutSecond= lacks an e and an s. Text
  // stuck to a number is reported, but with no digits at all just the missing number is. COM65537
  // is reported as COM1 because its index wraps to 0, while PortAddress=-1 gets no remark. The
  // ending of a directory is judged for the value that stands at the end, so an earlier line that
  // was replaced is not mentioned. Blank lines count towards the line number.
  const NoteCase cases[] = {
      {"a good file has none",
       "SerialPort=COM2\r\nSerialDevice=/dev/ttyUSB0\r\nTimeoutSeconds=30\r\n"
       "TransactionDirectory=/srv/icv/\r\nEND\r\n",
       {}},
      {"remarks of the writer have none",
       "; SerialDevice=/dev/ttyUSB1\n# TimeoutSeconds=5\n// PortIrq=4\nREM SerialPort is COM2\n"
       "TransactionDirectory=\nSerialPort is COM2\nHello=world\n",
       {}},
      {"misspelt key",
       "SerialDevise=/dev/ttyUSB0\n",
       {"1: \"SerialDevise=\" looks like a misspelt SerialDevice=, so the line is ignored"}},
      {"misspelt by two",
       "PortIrg=3\nTimoutSecond=30\n",
       {"1: \"PortIrg=\" looks like a misspelt PortIrq=, so the line is ignored",
        "2: \"TimoutSecond=\" looks like a misspelt TimeoutSeconds=, so the line is ignored"}},
      {"blank inside a key",
       "PortIrq=3\nTimeout Seconds=120\n",
       {"2: \"Timeout Seconds=\" has a blank in or around its key, so the line is ignored; "
        "write TimeoutSeconds="}},
      {"blank before a key",
       " TransactionDirectory=/srv/icv/\n",
       {"1: \" TransactionDirectory=\" has a blank in or around its key, so the line is ignored; "
        "write TransactionDirectory="}},
      {"blank before =",
       "PortIrq =3\n",
       {"1: \"PortIrq =\" has a blank in or around its key, so the line is ignored; write "
        "PortIrq="}},
      {"port without COM",
       "SerialPort=2\n",
       {"1: \"SerialPort=\" is not followed by COM and a number (SerialPort=COM1), so the line is "
        "ignored"}},
      {"blank before END",
       "PortIrq=3\n  end\r\nPortIrq=4\n",
       {"2: \"end\" has a blank before it and does not end the settings"}},
      {"timeout that does not fit",
       "TimeoutSeconds=4294968\n",
       {"1: TimeoutSeconds=4294968 does not fit: the built-in 6 minutes apply"}},
      {"timeout of many digits",
       "TimeoutSeconds= 99999999999999999999 s\n",
       {"1: TimeoutSeconds=99999999999999999999 does not fit: the built-in 6 minutes apply"}},
      {"timeout with its unit",
       "TimeoutSeconds=30s\n",
       {"1: TimeoutSeconds=30s is read as 30 seconds: \"s\" is no part of the number and is "
        "ignored"}},
      {"timeout with a remark after a blank", "TimeoutSeconds=30 seconds\n", {}},
      {"address without its 0x",
       "PortAddress=2F8\n",
       {"1: PortAddress=2F8 is read as 0x2: \"F8\" is no part of the number and is ignored"}},
      {"IRQ and port with something stuck on",
       "PortIrq=3;irq\nSerialPort=COM2:\n",
       {"1: PortIrq=3;irq is read as 3: \";irq\" is no part of the number and is ignored",
        "2: SerialPort=COM2: is read as COM2: \":\" is no part of the number and is ignored"}},
      {"no digits at all, one remark", "TimeoutSeconds=abc\n",
       {"1: TimeoutSeconds= is no number of seconds above 0: the built-in 6 minutes apply"}},
      {"timeout of zero",
       "TimeoutSeconds=0\n",
       {"1: TimeoutSeconds=0 is no number of seconds above 0: the built-in 6 minutes apply"}},
      {"port number that wraps",
       "SerialPort=COM65537\n",
       {"1: SerialPort=COM65537 does not fit: it gives COM1"}},
      {"IRQ that wraps",
       "PortIrq=65539\n",
       {"1: PortIrq=65539 does not fit in 16 bits: it gives 3"}},
      {"address that wraps",
       "PortAddress=0x102F8\nPortAddress=-1\n",
       {"1: PortAddress=0x102F8 does not fit in 16 bits: it gives 0x2f8"}},
      {"directory without its /",
       "TransactionDirectory=/srv/icv\n",
       {"1: TransactionDirectory=/srv/icv does not end in /: the exchange files are named "
        "/srv/icvICVER001.REQ and so on"}},
      {"directory with a blank after its /",
       "\nTransactionDirectory=/srv/icv/ \n",
       {"2: TransactionDirectory=/srv/icv/  does not end in /: the exchange files are named "
        "/srv/icv/ ICVER001.REQ and so on"}},
      {"directory written for DOS",
       "TransactionDirectory=C:\\ICV\\\n",
       {"1: TransactionDirectory=C:\\ICV\\ does not end in /: the exchange files are named "
        "C:\\ICV\\ICVER001.REQ and so on (\\ is no separator here)"}},
      {"only the last directory counts",
       "TransactionDirectory=/srv/a\nTransactionDirectory=/srv/b/\n",
       {}},
      {"directory that is cut",
       "TransactionDirectory=" + path70 + "/\n",
       {"1: TransactionDirectory= is longer than 58 characters and is cut after the 58th",
        "1: TransactionDirectory=" + path70.substr(0, 58) +
            " does not end in /: the exchange files are named " + path70.substr(0, 58) +
            "ICVER001.REQ and so on"}},
      {"directory of 58 characters is whole", "TransactionDirectory=" + long_path(57) + "/\n", {}},
      {"device that is cut",
       "SerialDevice=" + device90 + "\n",
       {"1: SerialDevice= is longer than 66 characters and is cut after the 66th; a udev rule can "
        "give the device a shorter name"}},
      {"a key past the 79th character",
       std::string(79, ';') + "END of the remarks\nPortIrq=3\n",
       {"1: from its 80th character on, the line is read as a line of its own, and that begins "
        "with END, which ends the settings"}},
      {"line numbers count LF lines",
       "\r\n\r\n; remark\r\nSerialDevise=x\r\n",
       {"4: \"SerialDevise=\" looks like a misspelt SerialDevice=, so the line is ignored"}},
  };
  for (const NoteCase& c : cases) EXPECT_EQ(notes_of(c.file), c.notes) << c.name;
}

// The name is printed as the caller gives it, in front of the line number and the text.
TEST(Settings, RemarkLineNamesTheFile) {
  EXPECT_EQ(settings_note_line(SettingsNote{3, "some remark"}, "VELMORAD.SET"),
            "VELMORAD.SET line 3: some remark");
}

// Whatever stands at the path, if it is no regular file the read must fail, leave the settings
// alone and say what was found. For a link the message also names its target.
TEST(Settings, OnlyARegularFileIsASettingsFile) {
  TempDir dir;
  const std::string path = dir.file("VELMORAD.SET");
  struct {
    const char* name;
    // Puts the object at the path just before its case runs, since all cases share one path.
    std::function<void()> make;
    std::string failure;
  } const cases[] = {
      {"missing", [] {}, path + ": No such file or directory"},
      {"directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
       path + " is a directory, not a file"},
      // A FIFO without a writer would hold a blocking open for ever.
      {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, path + " is a FIFO, not a file"},
      {"link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); },
       path + " is a link to /dev/zero, a character device, not a file"},
      {"socket",
       [&] {
         // Binding a Unix socket to a path creates an entry in the file system, and that entry
         // stays after the descriptor is closed. The test needs the entry, not a listener.
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
       },
       path + " is a socket, not a file"},
  };
  for (const auto& c : cases) {
    c.make();
    LinkSettings settings;
    // A new record for each case, so that a failure text left from the case before cannot pass for
    // this one's.
    SettingsSource source;
    EXPECT_FALSE(read_settings_file(settings, path.c_str(), source)) << c.name;
    EXPECT_EQ(source.failure, c.failure) << c.name;
    expect_settings(settings, defaults(), c.name);
    // rmdir removes the directory and unlink the other kinds; the call that does not fit fails,
    // and its result is ignored. Without them the next case could not create its object. For the
    // link, unlink removes the link and not /dev/zero.
    rmdir(path.c_str());
    unlink(path.c_str());
  }
}

// Spellings that differ in case must be able to stand side by side in the directory, so this needs
// a file system that tells them apart. Files are added step by step, and each new one takes the
// place of the one found before.
TEST(Settings, TheFileIsFoundWithoutCaseWhereTheExactNameIsMissing) {
  TempDir dir;
  testing::write_file(dir.file("velmorad.set"), "PortIrq=7\r\n");
  LinkSettings settings;
  SettingsSource source;
  ASSERT_TRUE(read_settings_file(settings, dir.file("VELMORAD.SET").c_str(), source));
  EXPECT_EQ(source.path, dir.file("velmorad.set"));
  EXPECT_EQ(settings.irq, 7);

  // The exact name wins; of other spellings, the first in byte order.
  testing::write_file(dir.file("Velmorad.Set"), "PortIrq=8\r\n");
  // V is 0x56 and v is 0x76, so Velmorad.Set comes before velmorad.set in byte order.
  ASSERT_TRUE(read_settings_file(settings, dir.file("VELMORAD.SET").c_str(), source));
  EXPECT_EQ(source.path, dir.file("Velmorad.Set"));
  testing::write_file(dir.file("VELMORAD.SET"), "PortIrq=9\r\n");
  ASSERT_TRUE(read_settings_file(settings, dir.file("VELMORAD.SET").c_str(), source));
  EXPECT_EQ(source.path, dir.file("VELMORAD.SET"));
  EXPECT_EQ(settings.irq, 9);

  // Only regular files count when looking without case.
  TempDir other;
  // Both names match when case is ignored, but one is a FIFO and the other a directory. The search
  // passes them over, and the failure names the path that was asked for.
  ASSERT_EQ(mkfifo(other.file("velmorad.set").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(other.file("Velmorad.set").c_str(), 0755), 0);
  EXPECT_FALSE(read_settings_file(settings, other.file("VELMORAD.SET").c_str(), source));
  EXPECT_EQ(source.failure, other.file("VELMORAD.SET") + ": No such file or directory");
}

// A name without a directory part is searched for in the current directory, and the path reported
// back is the bare name as the disk spells it, with no ./ in front.
TEST(Settings, TheBareNameIsLookedForInTheCurrentDirectory) {
  TempDir dir;
  testing::write_file(dir.file("velmorad.SET"), "PortIrq=6\n");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  LinkSettings settings;
  SettingsSource source;
  // The result is kept and checked after the way back, because a failing ASSERT leaves the test at
  // once and the rest of the process would then run in the temporary directory.
  const bool read = read_settings_file(settings, SETTINGS_FILE_NAME, source);
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(source.path, "velmorad.SET");
  EXPECT_EQ(settings.irq, 6);
}

}  // namespace
}  // namespace velmorad::base
