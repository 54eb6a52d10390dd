#include "metaobject/mvqtboundfunction.h"
