#include "serialization/mvqtframebuffer.h"
