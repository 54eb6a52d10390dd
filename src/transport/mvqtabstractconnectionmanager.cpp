#include "transport/mvqtabstractconnectionmanager.h"
