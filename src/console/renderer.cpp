#include "console/renderer.h"

#include <langinfo.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "console/cp437.h"
#include "console/palette.h"

// curses last: its macros (and those of the terminfo layer) must not leak into the
// headers above.
#include <curses.h>

namespace velmorad::console {

namespace {

constexpr int ESCAPE_DELAY_MS = 25;

// Colour pairs are numbered from the palette entry (entry + 1) so that no table of
// pairs has to be kept; entries with the same colours share the first one's pair.
short pair_of_entry(int entry) {
  const uint8_t attribute = palette_attribute(PALETTE_COLOUR, entry);
  for (int earlier = 0; earlier < entry; ++earlier) {
    if (palette_attribute(PALETTE_COLOUR, earlier) == attribute) {
      return static_cast<short>(earlier + 1);
    }
  }
  return static_cast<short>(entry + 1);
}

// The terminal's foreground and background of a palette entry in colour.
struct EntryColours {
  TerminalColour foreground;
  TerminalColour background;
};

EntryColours entry_colours(const Renderer& renderer, int entry) {
  const uint8_t attribute = palette_attribute(PALETTE_COLOUR, entry);
  return {terminal_colour(attribute & 0x0F, renderer.platform.colours),
          terminal_colour((attribute >> 4) & 0x07, renderer.platform.colours)};
}

void init_colour_pairs(const Renderer& renderer) {
  for (int entry = 0; entry < PALETTE_ENTRIES; ++entry) {
    const short pair = pair_of_entry(entry);
    if (pair != entry + 1) continue;
    const EntryColours colours = entry_colours(renderer, entry);
    init_pair(pair, static_cast<short>(colours.foreground.colour),
              static_cast<short>(colours.background.colour));
  }
}

// The curses attributes and colour pair of every palette entry, once: a cell then
// costs no palette look-up.
void prepare_looks(Renderer& renderer) {
  for (int entry = 0; entry < PALETTE_ENTRIES; ++entry) {
    attr_t attributes = A_NORMAL;
    short pair = 0;
    if (renderer.platform.colour) {
      pair = pair_of_entry(entry);
      if (entry_colours(renderer, entry).foreground.bold) attributes |= A_BOLD;
    } else {
      const MonochromeLook mono = monochrome_look(palette_attribute(PALETTE_MONOCHROME, entry));
      if (mono.reverse) attributes |= A_REVERSE;
      if (mono.bold) attributes |= A_BOLD;
    }
    renderer.platform.entry_attributes[entry] = attributes;
    renderer.platform.entry_pairs[entry] = pair;
  }
}

// Without UTF-8 the terminal still has its line-drawing set; the box characters
// (single and double alike) go there, plain ASCII stays, and every other byte
// becomes '?' so that no byte reaches the terminal as a control code.
chtype narrow_glyph(uint8_t code) {
  if (code == 0) return ' ';
  if (code >= 0x20 && code < 0x7F) return code;
  switch (code) {
    case 0xC4: case 0xCD: return ACS_HLINE;
    case 0xB3: case 0xBA: return ACS_VLINE;
    case 0xDA: case 0xC9: case 0xD5: case 0xD6: return ACS_ULCORNER;
    case 0xBF: case 0xBB: case 0xB7: case 0xB8: return ACS_URCORNER;
    case 0xD9: case 0xBC: case 0xBD: case 0xBE: return ACS_LRCORNER;
    case 0xC0: case 0xC8: case 0xD3: case 0xD4: return ACS_LLCORNER;
    case 0xC2: case 0xCB: case 0xD1: case 0xD2: return ACS_TTEE;
    case 0xC1: case 0xCA: case 0xCF: case 0xD0: return ACS_BTEE;
    case 0xB4: case 0xB9: case 0xB5: case 0xB6: return ACS_RTEE;
    case 0xC3: case 0xCC: case 0xC6: case 0xC7: return ACS_LTEE;
    case 0xC5: case 0xCE: case 0xD7: case 0xD8: return ACS_PLUS;
    case 0xB0: case 0xB1: case 0xB2: return ACS_CKBOARD;
    case 0xDB: return ACS_BLOCK;
    case 0xAE: return '<';  // the activity marker keeps its direction
    case 0xAF: return '>';
    case 0xF8: return ACS_DEGREE;
    case 0xF1: return ACS_PLMINUS;
    case 0xF9: case 0xFA: case 0x07: return ACS_BULLET;
    case 0x18: return ACS_UARROW;
    case 0x19: return ACS_DARROW;
    case 0x1A: return ACS_RARROW;
    case 0x1B: return ACS_LARROW;
    case 0xF2: return ACS_GEQUAL;
    case 0xF3: return ACS_LEQUAL;
    case 0xE3: return ACS_PI;
    case 0x9C: return ACS_STERLING;
    case 0xFF: return ' ';
    default: return '?';
  }
}

// Every code's glyph, once: the locale's width test and the line-drawing choice
// are not made again for each cell.
void prepare_glyphs(Renderer& renderer) {
  for (int code = 0; code < 256; ++code) {
    wchar_t glyph = static_cast<wchar_t>(cp437_to_unicode(static_cast<uint8_t>(code)));
    // A glyph the locale does not know as one column wide would shift the row; a
    // NUL would end a run of cells early.
    if (glyph == L'\0') glyph = L' ';
    if (wcwidth(glyph) != 1) glyph = L'?';
    renderer.platform.glyphs[code] = glyph;
    renderer.platform.narrow_glyphs[code] = narrow_glyph(static_cast<uint8_t>(code));
  }
}

// Cells are sent in runs of neighbours on one row, each run in one call that puts
// them in place without moving the cursor or wrapping.
constexpr int RUN_MAX = 256;

struct CellRun {
  int row = 0;
  int column = 0;
  int length = 0;
  cchar_t wide[RUN_MAX];
  chtype narrow[RUN_MAX + 1];
};

void run_add(const Renderer& renderer, CellRun& run, const Cell& cell) {
  const int entry = palette_entry(cell.role);
  const attr_t attributes = static_cast<attr_t>(renderer.platform.entry_attributes[entry]);
  const short pair = renderer.platform.entry_pairs[entry];
  if (renderer.platform.utf8) {
    const wchar_t text[2] = {renderer.platform.glyphs[cell.code], L'\0'};
    setcchar(&run.wide[run.length], text, attributes, pair, nullptr);
  } else {
    run.narrow[run.length] =
        static_cast<chtype>(renderer.platform.narrow_glyphs[cell.code]) | attributes | COLOR_PAIR(pair);
  }
  ++run.length;
}

void run_send(const Renderer& renderer, CellRun& run) {
  if (run.length == 0) return;
  if (renderer.platform.utf8) {
    mvadd_wchnstr(run.row, run.column, run.wide, run.length);
  } else {
    run.narrow[run.length] = 0;
    mvaddchnstr(run.row, run.column, run.narrow, run.length);
  }
  run.length = 0;
}

void run_start(const Renderer& renderer, CellRun& run, int row, int column) {
  if (run.length > 0 && (run.row != row || run.column + run.length != column || run.length == RUN_MAX)) {
    run_send(renderer, run);
  }
  if (run.length == 0) {
    run.row = row;
    run.column = column;
  }
}

// Terminal cells beyond the 80 x 25 screen show blanks in the role of the cells
// outside the window.
void fill_beyond_screen(const Renderer& renderer) {
  const Cell blank{' ', ROLE_SCREEN};
  CellRun run;
  for (int row = 0; row < LINES; ++row) {
    for (int column = row < SCREEN_ROWS ? SCREEN_COLUMNS : 0; column < COLS; ++column) {
      run_start(renderer, run, row, column);
      run_add(renderer, run, blank);
    }
  }
  run_send(renderer, run);
}

// A terminfo string, or null when the terminal lacks it.
const char* capability_string(const char* name) {
  const char* value = tigetstr(name);
  return value == reinterpret_cast<char*>(-1) ? nullptr : value;
}

void put_capability(const char* name) {
  if (const char* value = capability_string(name)) putp(value);
}

// Until curses has once come back from shell mode it takes itself for a plain
// terminfo program and hands every cursor move to the terminal at once, so that an
// update reached the terminal as one write per changed row. Suspending and resuming
// it straight away, before anything is drawn, ends that: from then on an update
// waits in curses's own buffer and leaves in one write when it is done (a larger
// one, such as a repaint, in one write per buffer of (LINES + 2) x (COLS + 6) bytes).
// The terminal sees the alternate screen left and entered again and one clear.
void leave_initial_state() {
  endwin();
  doupdate();
}

// A terminal string as the terminal is to get it in a composed update: its delay
// markers resolved as curses's output would resolve them.
std::string sendable(const Renderer& renderer, const char* value) {
  return resolve_padding(value, renderer.platform.padding);
}

std::string capability_text(const Renderer& renderer, const char* name) {
  return sendable(renderer, capability_string(name));
}

PaddingRule terminal_padding_rule() {
  const int padding_baud_rate = tigetnum("pb");
  const char* pad = capability_string("pad");
  return padding_rule(tigetflag("xon") > 0, padding_baud_rate > 0 ? padding_baud_rate : 0,
                      tigetflag("npc") > 0, pad != nullptr ? pad[0] : '\0', baudrate());
}

// The whole look of every palette entry as the terminal spells it: back to normal,
// then bold or reverse, then the two colours.
void prepare_entry_looks(Renderer& renderer) {
  const std::string normal = capability_text(renderer, "sgr0");
  const char* foreground = capability_string("setaf");
  const char* background = capability_string("setab");
  if (foreground == nullptr) foreground = capability_string("setf");
  if (background == nullptr) background = capability_string("setb");
  for (int entry = 0; entry < PALETTE_ENTRIES; ++entry) {
    std::string look = normal;
    const attr_t attributes = static_cast<attr_t>(renderer.platform.entry_attributes[entry]);
    if (attributes & A_BOLD) look += capability_text(renderer, "bold");
    if (attributes & A_REVERSE) look += capability_text(renderer, "rev");
    if (renderer.platform.colour && foreground && background) {
      const EntryColours colours = entry_colours(renderer, entry);
      look += sendable(renderer, tiparm(foreground, colours.foreground.colour));
      look += sendable(renderer, tiparm(background, colours.background.colour));
    }
    renderer.platform.entry_looks[entry] = look;
  }
}

void prepare_glyph_bytes(Renderer& renderer) {
  for (int code = 0; code < 256; ++code) {
    char bytes[MB_LEN_MAX] = {};
    std::mbstate_t state {};
    const std::size_t length = std::wcrtomb(bytes, renderer.platform.glyphs[code], &state);
    renderer.platform.glyph_bytes[code] = length == static_cast<std::size_t>(-1) ? std::string("?")
                                                                         : std::string(bytes, length);
  }
}

// Composing needs the glyphs in UTF-8 and a terminal that does not scroll when its
// bottom-right cell is written (no automatic margins, or the newline glitch that
// holds the wrap back); curses works around the rest. Every terminal taken over
// addresses the cursor.
bool can_compose(const Renderer& renderer) {
  return renderer.platform.utf8 && (tigetflag("am") <= 0 || tigetflag("xenl") > 0);
}

void write_update(const std::string& update) {
  std::size_t done = 0;
  while (done < update.size()) {
    const ssize_t wrote = ::write(STDOUT_FILENO, update.data() + done, update.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
    } else if (wrote < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // a terminal gone: the loop hears of it from the input side
    }
  }
}

// The cells beyond the 80 x 25 screen, blank in the role of the cells outside the
// window, composed into the update.
void compose_beyond_screen(Renderer& renderer) {
  std::string& out = renderer.platform.update;
  out += renderer.platform.entry_looks[palette_entry(ROLE_SCREEN)];
  const std::string& blank = renderer.platform.glyph_bytes[' '];
  for (int row = 0; row < LINES; ++row) {
    const int from = row < SCREEN_ROWS ? SCREEN_COLUMNS : 0;
    if (from >= COLS) continue;
    const char* move = tiparm(renderer.platform.cursor_address, row, from);
    if (move == nullptr) continue;
    out += sendable(renderer, move);
    for (int column = from; column < COLS; ++column) out += blank;
  }
}

// Every cell's cursor address, worked out once (a quarter of a millisecond): the
// marker steps onto a cell it has not been on for each of its first 75 seconds, and
// terminfo's parameter formatting costs more than the rest of that second's update.
// False when the terminal's description cannot spell one of them: curses draws then.
bool prepare_cursor_moves(Renderer& renderer) {
  for (int row = 0; row < SCREEN_ROWS; ++row) {
    for (int column = 0; column < SCREEN_COLUMNS; ++column) {
      const char* move = tiparm(renderer.platform.cursor_address, row, column);
      if (move == nullptr || *move == '\0') return false;
      renderer.platform.cursor_moves[row][column] = sendable(renderer, move);
    }
  }
  return true;
}

// Clears every change mark and hands each marked cell the terminal shows to
// `send(row, column, cell)`, row by row, unless the terminal was last sent that very
// cell: a value drawn over and drawn back within a frame costs nothing. Until what
// the terminal holds is known, every cell it shows is sent. A terminal smaller than
// the screen shows its top-left part; the rest keeps its marks cleared and comes back
// through a repaint when the terminal grows.
template <typename Send>
void take_changed_cells(Renderer& renderer, Screen& screen, Send send) {
  const bool known = renderer.platform.shown_known;
  if (!screen.any_dirty && known) return;
  const int rows = LINES < SCREEN_ROWS ? LINES : SCREEN_ROWS;
  const int columns = COLS < SCREEN_COLUMNS ? COLS : SCREEN_COLUMNS;
  for (int row = 0; row < SCREEN_ROWS; ++row) {
    if (!screen.row_dirty[row] && known) continue;
    screen.row_dirty[row] = false;
    bool* dirty = screen.dirty[row];
    Cell* shown = renderer.platform.shown[row];
    const Cell* cells = screen.cells[row];
    for (int column = 0; column < SCREEN_COLUMNS; ++column) {
      if (!dirty[column] && known) continue;
      dirty[column] = false;
      if (row >= rows || column >= columns) continue;
      const Cell& cell = cells[column];
      if (known && shown[column].code == cell.code && shown[column].role == cell.role) continue;
      shown[column] = cell;
      send(row, column, cell);
    }
  }
  screen.any_dirty = false;
  renderer.platform.shown_known = true;
}

void compose_flush(Renderer& renderer, Screen& screen) {
  std::string& out = renderer.platform.update;
  int look = -1;
  int next_row = -1;
  int next_column = -1;
  take_changed_cells(renderer, screen, [&](int row, int column, const Cell& cell) {
    if (row != next_row || column != next_column) out += renderer.platform.cursor_moves[row][column];
    const int entry = palette_entry(cell.role);
    if (entry != look) {
      out += renderer.platform.entry_looks[entry];
      look = entry;
    }
    out += renderer.platform.glyph_bytes[cell.code];
    next_row = row;
    next_column = column + 1;
  });
  for (; screen.pending_bells > 0; --screen.pending_bells) out += renderer.platform.bell;
  write_update(out);
  out.clear();
}

bool codeset_is_utf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0);
}

}  // namespace

bool renderer_open(Renderer& renderer, std::string& error) {
  if (renderer.open) return true;
  if (!isatty(STDOUT_FILENO)) {
    error = "standard output is not a terminal";
    return false;
  }
  if (!isatty(STDIN_FILENO)) {
    error = "standard input is not a terminal";
    return false;
  }
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') {
    error = "TERM is not set";
    return false;
  }
  // Only the character type: number and time formats of the rest of the bridge
  // stay those of the C locale.
  std::setlocale(LC_CTYPE, "");
  renderer.platform.utf8 = codeset_is_utf8();

  // newterm, unlike initscr, reports an unknown terminal instead of exiting.
  SCREEN* terminal = newterm(term, stdout, stdin);
  if (terminal == nullptr) {
    error = std::string("unknown terminal type \"") + term + "\"";
    return false;
  }
  set_term(terminal);
  if (capability_string("cup") == nullptr) {
    endwin();
    delscreen(terminal);
    error = std::string("terminal type \"") + term + "\" cannot address the cursor";
    return false;
  }

  raw();
  noecho();
  nonl();
  // The bridge decodes keys itself from the bytes the terminal sends.
  keypad(stdscr, FALSE);
  nodelay(stdscr, TRUE);
  meta(stdscr, TRUE);
  scrollok(stdscr, FALSE);
  leaveok(stdscr, TRUE);
  curs_set(0);
  set_escdelay(ESCAPE_DELAY_MS);
  // Keys are read by the loop when their descriptor says so; an update that looked
  // for them as well would cost a poll and a write of its own for every few cells.
  typeahead(-1);

  // One pair per palette entry at most; fewer than that, or fewer than the eight
  // base colours, and the monochrome palette is the truer picture.
  renderer.platform.colour = has_colors() && start_color() == OK && COLORS >= 8 &&
                    COLOR_PAIRS > PALETTE_ENTRIES;
  renderer.platform.colours = renderer.platform.colour ? COLORS : 0;
  if (renderer.platform.colour) init_colour_pairs(renderer);
  prepare_looks(renderer);
  prepare_glyphs(renderer);
  renderer.platform.cursor_address = capability_string("cup");
  renderer.platform.padding = terminal_padding_rule();
  renderer.platform.shown_known = false;
  renderer.platform.composed = can_compose(renderer) && prepare_cursor_moves(renderer);
  if (renderer.platform.composed) {
    prepare_entry_looks(renderer);
    prepare_glyph_bytes(renderer);
    renderer.platform.bell = capability_text(renderer, "bel");
    if (renderer.platform.bell.empty()) renderer.platform.bell = "\a";
  }
  renderer.held_since_ms = -1;
  renderer.flushed_at_ms = -1;
  renderer.open = true;
  leave_initial_state();
  if (renderer.platform.composed) {
    // curses keeps its blank picture of the screen; nothing it does later (the key
    // reads, the last clear) draws from it.
    wnoutrefresh(stdscr);
    compose_beyond_screen(renderer);
    write_update(renderer.platform.update);
    renderer.platform.update.clear();
  } else {
    fill_beyond_screen(renderer);
  }
  return true;
}

void renderer_flush(Renderer& renderer, Screen& screen) {
  // Called on every pass of the loop: an idle pass costs no terminal work.
  if (!renderer.open || (!screen.any_dirty && screen.pending_bells == 0 && renderer.platform.shown_known)) return;
  if (renderer.platform.composed) {
    compose_flush(renderer, screen);
    return;
  }
  CellRun run;
  take_changed_cells(renderer, screen, [&](int row, int column, const Cell& cell) {
    run_start(renderer, run, row, column);
    run_add(renderer, run, cell);
  });
  run_send(renderer, run);
  for (; screen.pending_bells > 0; --screen.pending_bells) ::beep();
  wnoutrefresh(stdscr);
  doupdate();
}

void renderer_repaint(Renderer& renderer, Screen& screen) {
  if (!renderer.open) return;
  // Every cell goes out again, whatever the terminal was sent before.
  renderer.platform.shown_known = false;
  if (renderer.platform.composed) {
    // Cleared in the outside role, so that a terminal which clears in the current
    // colours shows the right ones before the cells arrive.
    renderer.platform.update += renderer.platform.entry_looks[palette_entry(ROLE_SCREEN)];
    renderer.platform.update += capability_text(renderer, "clear");
    compose_beyond_screen(renderer);
    compose_flush(renderer, screen);
    return;
  }
  fill_beyond_screen(renderer);
  clearok(curscr, TRUE);
  renderer_flush(renderer, screen);
}

int renderer_input_fd(const Renderer& renderer) {
  return renderer.open ? STDIN_FILENO : -1;
}

intptr_t renderer_input_handle(const Renderer& renderer) { return renderer_input_fd(renderer); }

void renderer_read_input(Renderer& renderer, std::string& bytes, bool& resized) {
  if (!renderer.open) return;
  for (;;) {
    const int ch = wgetch(stdscr);
    if (ch == ERR) break;
    if (ch == KEY_RESIZE) {
      resized = true;
      // The resize has marked the whole window changed, and the next wgetch would
      // refresh it before reading: a full draw of the old cells that the repaint
      // the caller owes then sends again.
      untouchwin(stdscr);
    } else if (ch >= 0 && ch <= 0xFF) {
      bytes.push_back(static_cast<char>(ch));
    }
  }
}

std::string renderer_key_string(const char* capability) {
  if (capability == nullptr) return "";
  const char* value = capability_string(capability);
  return value ? value : "";
}

void renderer_close(Renderer& renderer) {
  if (!renderer.open) return;
  wattrset(stdscr, A_NORMAL);
  wbkgdset(stdscr, ' ');
  erase();
  clearok(curscr, TRUE);
  move(0, 0);
  leaveok(stdscr, FALSE);
  curs_set(1);
  refresh();
  endwin();
  // endwin leaves the cursor at the bottom and, on terminals with an alternate
  // screen, returns to what was there before; the bridge leaves a blank screen with
  // the cursor at the top-left instead.
  put_capability("sgr0");
  put_capability("clear");
  put_capability("cnorm");
  std::fflush(stdout);
  renderer.open = false;
}

}  // namespace velmorad::console
