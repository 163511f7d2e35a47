// The part of the port layer that is the same on both platforms; built into the
// Linux and the Windows tests alike.
#include <gtest/gtest.h>

#include "link/port.h"

namespace velmorad::link {
namespace {

TEST(PortSetup, ChecksTheIndex) {
  const struct {
    int16_t index;
    int16_t result;
  } cases[] = {{-1, PORT_INVALID}, {0, PORT_SUCCESS}, {34, PORT_SUCCESS}, {COM_PORT_COUNT, PORT_INVALID}};
  for (const auto& c : cases) EXPECT_EQ(port_setup(c.index), c.result) << c.index;
}

TEST(PortErrorText, EveryCodeHasAText) {
  struct Case {
    int16_t code;
    const char* text;
  };
  const Case cases[] = {
      {PORT_SUCCESS, "Success"},
      {PORT_INVALID, "Invalid port"},
      {PORT_IN_USE, "In use"},
      {PORT_NO_MEMORY, "No memory available"},
      {PORT_BUFFER_EMPTY, "Buffer empty"},
      {PORT_OVERFLOW, "User buffer overflow"},
      {PORT_ACCESS_DENIED, "Permission denied"},
      {PORT_SETUP_FAILED, "Line settings rejected"},
      {PORT_LOST, "Serial port lost"},
      {PORT_WRITE_TIMEOUT, "Write timed out"},
      {-1, "Unknown error code"},
      {1, "Unknown error code"},
      {-32768, "Unknown error code"},
  };
  for (const Case& c : cases) EXPECT_STREQ(port_error_text(c.code), c.text) << c.code;
}

}  // namespace
}  // namespace velmorad::link
