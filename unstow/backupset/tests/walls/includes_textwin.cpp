// Must not compile: the reading side draws nothing; the screen is the restore control's.
#include "textwin.h"
