#include "service/morvaneplugin.h"
