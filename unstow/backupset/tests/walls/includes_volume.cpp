// Must not compile: the reading side knows the volume writer only through fatvol.h.
#include "volume.h"
