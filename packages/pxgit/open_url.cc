/*
 * A socket error returns at once; only an attempt that ends without error and without delivery
 * goes on to openUrlViaProcess.
 */
#include "packages/pxgit/open_url.h"

#include "packages/pxgit/app_launch.h"

namespace px::pxgit {

Error openUrl(const std::string& link, const DeliveryContext& context) {
  Result<DeliveryOutcome> outcome = openUrlViaSocket(link, context);
  if (!outcome) return outcome.error();
  if (*outcome == DeliveryOutcome::kDelivered) return Error();
  return openUrlViaProcess(link, context);
}

}  // namespace px::pxgit
