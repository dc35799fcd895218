#include "zabbix/triggers.h"
