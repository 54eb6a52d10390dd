#include "service/mvqtrpcserviceintrospector.h"
