#include "relvane/layout/notification_objects.h"

namespace relvane {

agentx::OID notificationObjectOID(unsigned arc) { return agentx::OID{1, 3, 6, 1, 4, 1, 3043, 8, 3, arc, 0}; }

}  // namespace relvane
