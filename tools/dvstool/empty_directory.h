// Whether a host directory holds anything: a bag and a mount are made only
// where nothing is.
#pragma once

namespace dvstool {

// True when the directory open as fd holds nothing but "." and ".."; false
// when it holds more or cannot be read (errno tells which: 0 when it holds
// more). The descriptor is kept.
bool is_empty_directory(int fd);

}  // namespace dvstool
