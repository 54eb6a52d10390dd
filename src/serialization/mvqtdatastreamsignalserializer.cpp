#include "serialization/mvqtdatastreamsignalserializer.h"
