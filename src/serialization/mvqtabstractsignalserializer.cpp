#include "serialization/mvqtabstractsignalserializer.h"
