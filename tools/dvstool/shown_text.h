// Text from outside (host file names above all) as the terminal may be shown
// it: a control character could move the cursor or clear the screen.
#pragma once

#include <string>

namespace dvstool {

// Every byte below 0x20 and 0x7F becomes \xHH; a backslash stays as it is.
std::string shown_text(const std::string& text);

}  // namespace dvstool
