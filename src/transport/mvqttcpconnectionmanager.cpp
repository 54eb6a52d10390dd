#include "transport/mvqttcpconnectionmanager.h"
