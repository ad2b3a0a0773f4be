// Handing a link to the desktop application: over its socket, or else by starting it. The one
// operation above both ways, so that neither calls up into the other.
#pragma once

#include <string>

#include "common/error.h"
#include "packages/pxgit/socket_delivery.h"

namespace px::pxgit {

/// One attempt over the sockets; when none took the link, openUrlViaProcess. Returns the first
/// error: a socket write error, a lock, executable or start error, or "timeout".
Error openUrl(const std::string& link, const DeliveryContext& context);

}  // namespace px::pxgit
