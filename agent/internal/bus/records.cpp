#include "agent/internal/bus/records.h"

namespace agent::bus {

bool ResponseMatches(const Param& req, const Param& resp) { return resp.Key == req.Key; }

// "Not found" answers are empty records and cannot name their request.
bool ResponseMatches(const IDRequest& req, const Session& resp) { return resp.SID == req.ID || resp == Session{}; }

bool ResponseMatches(const IDRequest& req, const BusinessApp& resp) {
  return resp.ID == req.ID || resp.AppUID == req.ID || resp == BusinessApp{};
}

// Registration answers name the temporary identifier (the request's ID), verification answers
// the verified application (the request's AppUID); unusable answers are empty.
bool ResponseMatches(const BusinessApp& req, const BusinessApp& resp) {
  if (resp == BusinessApp{}) return true;
  return !resp.ID.empty() && (resp.ID == req.ID || resp.ID == req.AppUID);
}

}  // namespace agent::bus
