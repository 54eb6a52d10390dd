#include "service/morvaneplugin.h"
#include "service/morvaneplugin_p.h"
