// The in-memory device registry, its merge with the stored peers, and the loop that probes the peers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>

#include "common/json_text.h"
#include "common/utf8.h"
#include "service/http_client.h"
#include "service/device_registry.h"
#include "service/peer_client.h"
#include "service/runtime.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>

#include <clocale>
#include <cwctype>
#endif

namespace zd {
namespace {

// ---- Lower-casing of UTF-8 text for the device sort -------------------------------------------------------

// Decodes one code point without the checks of next_code_point (overlongs, surrogates and values past
// U+10FFFF pass, the sort only needs a key); invalid bytes come back as themselves (marked by `valid` false).
char32_t lenient_code_point(const std::string& text, std::size_t& pos, bool& valid) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  valid = true;
  std::size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2;
    cp = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    cp = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    cp = lead & 0x07;
  }
  if (length == 0 || pos + length > text.size()) {
    valid = false;
    return static_cast<char32_t>(text[pos++]);  // as the char converts: the sort key stays what it was
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xc0) != 0x80) {
      valid = false;
      return static_cast<char32_t>(text[pos++]);  // as the char converts: the sort key stays what it was
    }
    cp = (cp << 6) | (byte(pos + i) & 0x3f);
  }
  pos += length;
  return cp;
}

// The common European letters, for systems without a Unicode character table.
char32_t table_lower(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if ((cp >= 0xc0 && cp <= 0xde && cp != 0xd7)) return cp + 0x20;
  if (cp >= 0x100 && cp <= 0x17f) {
    const bool odd_upper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17e);
    if (cp == 0x130) return 'i';
    if (cp == 0x178) return 0xff;
    if (odd_upper) return (cp % 2 == 1) ? cp + 1 : cp;
    if (cp == 0x138 || cp == 0x149 || cp == 0x17f) return cp;
    return (cp % 2 == 0) ? cp + 1 : cp;
  }
  if (cp >= 0x391 && cp <= 0x3a9 && cp != 0x3a2) return cp + 0x20;
  if (cp >= 0x410 && cp <= 0x42f) return cp + 0x20;
  if (cp >= 0x400 && cp <= 0x40f) return cp + 0x50;
  if (cp == 0x1e9e) return 0xdf;
  return cp;
}

#ifndef _WIN32
locale_t unicode_ctype() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, nullptr)) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}
#endif

std::string lower_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
#ifdef _WIN32
  const int wide_length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (wide_length > 0) {
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), wide_length);
    std::wstring lowered(wide.size() * 2 + 4, L'\0');
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), wide_length, lowered.data(),
                                static_cast<int>(lowered.size()), nullptr, nullptr, 0);
    if (n > 0) {
      const int bytes = WideCharToMultiByte(CP_UTF8, 0, lowered.data(), n, nullptr, 0, nullptr, nullptr);
      out.resize(static_cast<std::size_t>(bytes));
      WideCharToMultiByte(CP_UTF8, 0, lowered.data(), n, out.data(), bytes, nullptr, nullptr);
      return out;
    }
  }
#endif
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool valid = true;
    const char32_t cp = lenient_code_point(text, pos, valid);
    if (!valid) {
      out += static_cast<char>(cp);
      continue;
    }
    char32_t lowered = table_lower(cp);
#ifndef _WIN32
    if (const locale_t loc = unicode_ctype()) {
      lowered = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
#endif
    append_utf8(out, lowered);
  }
  return out;
}

// ---- Lenient readers of announced fields -------------------------------------------------------------------

}  // namespace

bool is_number_five(const json* value) {
  if (value == nullptr || !value->is_number()) return false;
  if (value->is_number_float()) return value->get<double>() == static_cast<double>(PROTOCOL);
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == static_cast<std::uint64_t>(PROTOCOL);
  return value->get<std::int64_t>() == PROTOCOL;
}

namespace {

// The entry of a stored peer that has not been heard from in this run.
SeenDevice entry_of(const Peer& peer) {
  SeenDevice device;
  device.device_id = peer.device_id;
  device.name = peer.name;
  device.role = peer.role;
  device.platform = peer.platform;
  device.ip = peer.ip;
  device.port = peer.port;
  device.paired = true;
  device.pairing_available = false;
  return device;
}

}  // namespace

DeviceRegistry::DeviceRegistry(ConfigStore& config, const Clock& clock) : config_(config), clock_(clock) {}

std::optional<SeenDevice> DeviceRegistry::accept_discovery(const json& payload, const std::string& sender_ip) {
  if (!payload.is_object()) return std::nullopt;
  if (!is_number_five(find_key(payload, "protocol"))) return std::nullopt;
  const json* id_value = find_key(payload, "deviceId");
  if (is_empty_value(id_value)) return std::nullopt;
  const std::string device_id = text_of(id_value);
  if (device_id == config_.identity().device_id) return std::nullopt;

  SeenDevice device;
  device.device_id = device_id;
  device.role = text_or(payload, "role", "device");
  device.platform = text_or(payload, "platform", device.role);
  device.name = text_or(payload, "name", "Gerät");
  const json* port_value = find_key(payload, "port");
  if (is_empty_value(port_value)) {
    device.port = HTTP_PORT;
  } else {
    const auto port = exact_whole_number(*port_value);
    if (!port) return std::nullopt;
    device.port = *port == 0 ? HTTP_PORT : static_cast<int>(*port);
  }
  const json* pairing = find_key(payload, "pairingAvailable");
  device.pairing_available = pairing == nullptr || !is_empty_value(pairing);
  device.ip = sender_ip;
  device.last_seen = clock_.monotonic();

  // The store is read before the list is locked (see the lock order in runtime.h).
  const std::optional<Peer> peer = config_.peer(device_id);
  device.paired = peer.has_value();
  // Anyone on the network can announce a paired id. Heard anywhere but at its stored endpoint, the device is
  // only noted there: its stored endpoint, and with it the address its token goes to, moves only with a request
  // that carries the token or with a new pairing.
  const bool elsewhere = peer && (peer->ip != sender_ip || peer->port != device.port);

  std::lock_guard lock(mutex_);
  auto it = std::find_if(seen_.begin(), seen_.end(), [&](const SeenDevice& d) { return d.device_id == device_id; });
  if (elsewhere) {
    if (it == seen_.end()) it = seen_.insert(seen_.end(), entry_of(*peer));
    it->unconfirmed = SeenDevice::Sighting{sender_ip, device.port, *device.last_seen};
    return device;
  }
  if (it != seen_.end()) {
    device.unconfirmed = it->unconfirmed;  // an impostor's sighting is not undone by the real device's news
    *it = device;
  } else {
    seen_.push_back(device);
  }
  return device;
}

std::vector<SeenDevice> DeviceRegistry::visible_devices() {
  const double cutoff = clock_.monotonic() - DEVICE_STALE_SECONDS;
  std::vector<SeenDevice> result;
  for (;;) {
    // The peers are read before the list is locked: the store's lock is never taken inside the registry's. An
    // unpairing removes the peer, then drops its entry; when a drop comes between the two reads here, the peers
    // read may still hold it, and merging them would bring the entry back: read them again.
    std::uint64_t drops = 0;
    {
      std::lock_guard lock(mutex_);
      drops = drops_;
    }
    const std::vector<Peer> peers = config_.peers_snapshot();
    std::lock_guard lock(mutex_);
    if (drops_ != drops) continue;
    std::erase_if(seen_,
                  [cutoff](const SeenDevice& d) { return !d.paired && (!d.last_seen || *d.last_seen < cutoff); });
    for (SeenDevice& device : seen_) device.refused = false;
    for (const Peer& peer : peers) {
      auto it =
          std::find_if(seen_.begin(), seen_.end(), [&](const SeenDevice& d) { return d.device_id == peer.device_id; });
      const auto refusal = refused_.find(peer.device_id);
      const bool refused = refusal != refused_.end() && refusal->second == peer.token;
      if (it == seen_.end()) {
        if (!peer.ip.empty()) {
          seen_.push_back(entry_of(peer));
          seen_.back().refused = refused;
        }
      } else {
        it->refused = refused;
        it->paired = true;
        it->name = peer.name;
        it->role = peer.role;
        it->platform = peer.platform;
        if (!peer.ip.empty()) {
          it->ip = peer.ip;
          it->port = peer.port;
        }
        // A sighting ends when it grows stale like any news, or when the stored endpoint has moved there.
        if (const auto& sighting = it->unconfirmed;
            sighting && (sighting->seen < cutoff || (sighting->ip == peer.ip && sighting->port == peer.port))) {
          it->unconfirmed.reset();
        }
      }
    }
    result = seen_;
    break;
  }
  struct Keyed {
    bool unpaired;
    std::string name;
    SeenDevice* device;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(result.size());
  for (auto& device : result) keyed.push_back({!device.paired, lower_utf8(device.name), &device});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.unpaired != b.unpaired) return !a.unpaired;
    return a.name < b.name;
  });
  std::vector<SeenDevice> sorted;
  sorted.reserve(result.size());
  for (const auto& k : keyed) sorted.push_back(std::move(*k.device));
  return sorted;
}

std::vector<SeenDevice> DeviceRegistry::paired_devices() {
  std::vector<SeenDevice> devices = visible_devices();
  std::erase_if(devices, [](const SeenDevice& d) { return !d.paired; });
  return devices;
}

void DeviceRegistry::note_pairing_answer(const std::string& device_id, const std::string& token, bool refused) {
  std::lock_guard lock(mutex_);
  if (refused)
    refused_[device_id] = token;
  else
    refused_.erase(device_id);
}

void DeviceRegistry::drop_seen(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  ++drops_;
  std::erase_if(seen_, [&](const SeenDevice& d) { return d.device_id == device_id; });
}

void Runtime::peer_probe_loop() {
  while (!stop_event_.is_set()) {
    sweep_kept_parts_when_due();  // also while receiving is paused: the parts take up room all the same
    if (enabled_event_.is_set()) {
      for (const Peer& peer : config->peers_snapshot()) {
        if (peer.ip.empty()) continue;
        try {
          client_.probe_status(peer.ip, peer.port, PEER_PROBE_TIMEOUT);
        } catch (...) {
          // An unreachable peer is simply offline; the next one follows.
        }
      }
    }
    // A round that has begun is finished; after it, a stop ends the thread without another wait.
    if (stop_event_.is_set()) break;
    stop_event_.wait_for(PEER_PROBE_INTERVAL);
  }
}

}  // namespace zd
