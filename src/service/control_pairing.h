#pragma once
// The command line's pairing requests to the running instance: its own code (and a new one), and a pairing
// with another device, found as the pairing dialog finds it (a device heard on the network, or an address).
// Signed like /local/enqueue; the answer carries the proof of control.h, so that the caller knows it came from
// the holder of the secret.
//
// POST /local/code  {"new": true?}             -> {"ok": true, "code", "expires", "seconds_left", "locked", "expired"}
// POST /local/pair  {"target": "...", "code"}  -> {"ok": true, "device": {"id", "name"}} or the failure envelope
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zd {

class Runtime;
class Exchange;

inline constexpr const char* CODE_PATH = "/local/code";
inline constexpr const char* PAIR_PATH = "/local/pair";
inline constexpr double PAIR_REQUEST_TIMEOUT = 12.0;  // the search by address, then the pairing itself

// Where "NAME-OR-ADDRESS" points when it is an address: dotted IPv4, optionally with ":PORT". Nothing when the
// text is not of that form (then it is a name); throws CommandError (USAGE) when it is, but not a private
// IPv4 address or not a port.
struct PairAddress {
  std::string ip;
  int port = 0;
};
std::optional<PairAddress> pair_address(const std::string& target);

// The six digits of a typed code: every other character falls away; throws CommandError (USAGE) unless six
// remain.
std::string pair_code_digits(const std::string& typed);

// This device's code as `code` answers it; with `renew` a fresh one first, as "Neuer Code" does.
nlohmann::ordered_json own_code_answer(Runtime& runtime, bool renew);

// Pairs with the device that `target` names, with the other device's `code`. Never throws: failures are
// answers with "ok": false (control.h). On success ev::PairDone is posted, as after the dialog's pairing.
nlohmann::ordered_json pair_by_target(Runtime& runtime, const std::string& target, const std::string& code);

// The routes CODE_PATH and PAIR_PATH: loopback and program checks are the caller's.
void handle_local_pairing(const std::shared_ptr<Runtime>& runtime, Exchange& exchange, const std::string& path);

}  // namespace zd
