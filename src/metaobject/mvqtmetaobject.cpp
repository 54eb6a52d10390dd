#include "metaobject/mvqtmetaobject.h"
