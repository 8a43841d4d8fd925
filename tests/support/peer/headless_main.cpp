// zd_headless: the program without its window, for tests. It goes through the same entry point as the real
// program (switches, hand-over, single-instance guard) and then runs a Runtime with an event pump.
//
// Host options, each one argument of the form --name=value (so that --share never takes them for paths):
//   --port=N            HTTP port of the Runtime and of the requests to a running instance (default 8765)
//   --discovery-port=N  UDP port of discovery (default 8766)
//   --bind=ADDR         listening address (default 0.0.0.0)
//   --name=NAME         device name stored in the settings before the start
//
// Output, one JSON object per line on stdout:
//   {"kind": "start", "share_paths": [...], "background": b}     once the launcher runs
//   {"kind": "ready", "port": N}                                  once the HTTP server listens
//   {"kind": "<event kind>", ...payload fields}                   for every event, in order, every 100 ms
//   {"reply": "<command>", "ok": true, ...} or {"reply": ..., "ok": false, "error": "..."}
// Input, one JSON object per line on stdin, {"cmd": "...", ...}; an "id" member is echoed in the reply:
//   quit; status; code; new_code; enable {enabled}; devices; peers; probe {ip, port};
//   pair {ip, port, code}; ping {device_id}; clipboard {device_id, text, manual}; send_file {device_id, path};
//   settings {clipboard_auto?} (sets what is given, saves, replies with the values); unpair {device_id, notify?}
//   (forgets the stored peer and its registry entry and, unless notify is false, tells a desktop, as the window's
//   "Entkoppeln" does; replies with notified)
// End of input counts as quit. The event external_quit stops the Runtime and ends with 0.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/event_channel.h"
#include "common/json_text.h"
#include "desktop/command_line.h"
#include "service/runtime.h"
#include "storage/config_store.h"

namespace {

using zd::json;

std::mutex output_mutex;

void emit(const json& line) {
  std::string text = zd::dump_spaced(line) + "\n";
  std::lock_guard lock(output_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

json device_json(const zd::SeenDevice& d) {
  json j = {{"device_id", d.device_id},
            {"name", d.name},
            {"role", d.role},
            {"platform", d.platform},
            {"ip", d.ip},
            {"port", d.port},
            {"paired", d.paired},
            {"pairing_available", d.pairing_available},
            {"refused", d.refused}};
  j["last_seen"] = d.last_seen ? json(*d.last_seen) : json(nullptr);
  j["unconfirmed"] = d.unconfirmed ? json{{"ip", d.unconfirmed->ip}, {"port", d.unconfirmed->port}} : json(nullptr);
  return j;
}

json peer_json(const zd::Peer& p) {
  return {{"device_id", p.device_id}, {"name", p.name}, {"token", p.token}, {"role", p.role},
          {"platform", p.platform},   {"ip", p.ip},     {"port", p.port}};
}

json event_json(const zd::Event& event) {
  namespace ev = zd::ev;
  json j = {{"kind", std::string(zd::kind_of(event))}};
  std::visit(
      [&j](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::PairCode>) {
          j["code"] = e.code;
        } else if constexpr (std::is_same_v<T, ev::ServiceState>) {
          j["enabled"] = e.enabled;
        } else if constexpr (std::is_same_v<T, ev::Log> || std::is_same_v<T, ev::Current> ||
                             std::is_same_v<T, ev::Error> || std::is_same_v<T, ev::PreflightFailed>) {
          j["text"] = e.text;
        } else if constexpr (std::is_same_v<T, ev::ExternalFiles>) {
          j["paths"] = e.paths;
        } else if constexpr (std::is_same_v<T, ev::PingReceived>) {
          j["sender"] = e.sender;
          j["message"] = e.message;
        } else if constexpr (std::is_same_v<T, ev::ClipboardReceived>) {
          j["sender"] = e.sender;
          j["text"] = e.text;
          j["manual"] = e.manual;
        } else if constexpr (std::is_same_v<T, ev::IncomingStart>) {
          j["sender"] = e.sender;
          j["file_name"] = e.file_name;
          j["length"] = e.length;
        } else if constexpr (std::is_same_v<T, ev::IncomingProgress>) {
          j["file_name"] = e.file_name;
          j["received"] = e.received;
          j["total"] = e.total;
        } else if constexpr (std::is_same_v<T, ev::ReceivedFile>) {
          j["item"] = {{"item_id", e.item.item_id},
                       {"path", e.item.path},
                       {"size", e.item.size},
                       {"peer", e.item.peer},
                       {"received_at", e.item.received_at},
                       {"verified", e.item.verified}};
        } else if constexpr (std::is_same_v<T, ev::PreflightHint>) {
          j["reachable"] = e.reachable;
          j["device_id"] = e.device_id;
          j["device_name"] = e.device_name;
        } else if constexpr (std::is_same_v<T, ev::PairProbeDone>) {
          j["device_id"] = e.device_id;
        } else if constexpr (std::is_same_v<T, ev::PairDone>) {
          j["name"] = e.name;
        } else if constexpr (std::is_same_v<T, ev::PreflightOk>) {
          j["device"] = device_json(e.device);
          j["item_ids"] = e.item_ids;
        } else if constexpr (std::is_same_v<T, ev::QueueStatus>) {
          j["item_id"] = e.item_id;
          j["status"] = e.status;
          j["error"] = e.error;
        } else if constexpr (std::is_same_v<T, ev::TransferProgress>) {
          j["item_id"] = e.item_id;
          j["percent"] = e.percent;
        } else if constexpr (std::is_same_v<T, ev::SendFinished>) {
          j["all_sent"] = e.all_sent;
        } else if constexpr (std::is_same_v<T, ev::PingSent>) {
          j["device_name"] = e.device_name;
          j["milliseconds"] = e.milliseconds;
        } else if constexpr (std::is_same_v<T, ev::IncomingFailed>) {
          j["sender"] = e.sender;
          j["file_name"] = e.file_name;
          j["cause"] = e.cause;
          j["resent"] = e.resent;
        }
      },
      event);
  return j;
}

struct HostOptions {
  zd::RuntimeOptions runtime;
  std::string name;
};

HostOptions parse_host_options(const std::vector<std::string>& args) {
  HostOptions options;
  for (const auto& arg : args) {
    auto value_of = [&arg](const char* prefix) -> std::optional<std::string> {
      std::string p = prefix;
      if (arg.rfind(p, 0) == 0) return arg.substr(p.size());
      return std::nullopt;
    };
    if (auto v = value_of("--port=")) options.runtime.http_port = static_cast<std::uint16_t>(std::stoi(*v));
    if (auto v = value_of("--discovery-port="))
      options.runtime.discovery_port = static_cast<std::uint16_t>(std::stoi(*v));
    if (auto v = value_of("--bind=")) options.runtime.bind_address = *v;
    if (auto v = value_of("--name=")) options.name = *v;
  }
  return options;
}

std::string text_field(const json& command, const char* key) {
  const json* value = zd::find_key(command, key);
  if (!value || !value->is_string()) throw std::runtime_error(std::string("missing text field ") + key);
  return value->get<std::string>();
}

zd::SeenDevice paired_device(zd::Runtime& runtime, const std::string& device_id) {
  for (const auto& device : runtime.registry().paired_devices())
    if (device.device_id == device_id) return device;
  throw std::runtime_error("unknown paired device " + device_id);
}

// Runs one command; returns false when the host should end.
bool handle_command(zd::Runtime& runtime, const std::string& line) {
  json reply = json::object();
  bool keep_running = true;
  try {
    json command = json::parse(line);
    const std::string cmd = text_field(command, "cmd");
    reply["reply"] = cmd;
    if (const json* id = zd::find_key(command, "id")) reply["id"] = *id;
    reply["ok"] = true;
    if (cmd == "quit") {
      keep_running = false;
    } else if (cmd == "status") {
      const zd::Identity own = runtime.config->identity();
      reply["device_id"] = own.device_id;
      reply["name"] = own.device_name;
      reply["enabled"] = runtime.enabled();
      reply["port"] = runtime.http_port();
      reply["paired"] = runtime.config->has_peers();
      reply["config_path"] = runtime.config->path().string();
    } else if (cmd == "code") {
      auto [code, expires] = runtime.pair_codes().current();
      reply["code"] = code;
      reply["expires"] = expires;
    } else if (cmd == "new_code") {
      reply["code"] = runtime.pair_codes().renew();
    } else if (cmd == "enable") {
      const json* enabled = zd::find_key(command, "enabled");
      runtime.set_enabled(enabled && enabled->is_boolean() && enabled->get<bool>());
    } else if (cmd == "devices") {
      json list = json::array();
      for (const auto& d : runtime.registry().visible_devices()) list.push_back(device_json(d));
      reply["devices"] = list;
    } else if (cmd == "peers") {
      json list = json::array();
      for (const auto& p : runtime.config->peers_snapshot()) list.push_back(peer_json(p));
      reply["peers"] = list;
    } else if (cmd == "settings") {
      if (const json* value = zd::find_key(command, "clipboard_auto")) {
        if (!value->is_boolean()) throw std::runtime_error("clipboard_auto must be a boolean");
        const bool on = value->get<bool>();
        runtime.config->update([on](zd::Settings& settings) { settings.clipboard_auto = on; });
      }
      reply["clipboard_auto"] = runtime.config->snapshot().clipboard_auto;
    } else if (cmd == "unpair") {
      const std::string device_id = text_field(command, "device_id");
      const std::optional<zd::Peer> peer = runtime.config->peer(device_id);
      runtime.config->remove_peer(device_id);
      runtime.registry().drop_seen(device_id);
      const json* notify = zd::find_key(command, "notify");
      if (peer && !(notify && *notify == false)) reply["notified"] = runtime.client().notify_unpaired(*peer);
    } else if (cmd == "probe" || cmd == "pair") {
      const json* port = zd::find_key(command, "port");
      int p = port && port->is_number_integer() ? port->get<int>() : zd::HTTP_PORT;
      zd::SeenDevice device =
          runtime.client().probe_status(text_field(command, "ip"), p, zd::SEARCH_BY_ADDRESS_TIMEOUT);
      if (cmd == "probe") {
        reply["device"] = device_json(device);
      } else {
        reply["peer"] = peer_json(runtime.client().pair(device, text_field(command, "code")));
      }
    } else if (cmd == "ping") {
      reply["milliseconds"] = runtime.client().send_ping(paired_device(runtime, text_field(command, "device_id")));
    } else if (cmd == "clipboard") {
      const json* manual = zd::find_key(command, "manual");
      reply["sent"] = runtime.client().send_clipboard(paired_device(runtime, text_field(command, "device_id")),
                                                      text_field(command, "text"),
                                                      manual && manual->is_boolean() && manual->get<bool>());
    } else if (cmd == "send_file") {
      auto device = paired_device(runtime, text_field(command, "device_id"));
      reply["result"] =
          runtime.client().send_file(device, text_field(command, "path"), [](std::int64_t sent, std::int64_t total) {
            emit({{"kind", "send_progress"}, {"sent", sent}, {"total", total}});
          });
    } else {
      throw std::runtime_error("unknown command " + cmd);
    }
  } catch (const std::exception& failure) {
    reply["ok"] = false;
    reply.erase("error");
    reply["error"] = failure.what();
  }
  emit(reply);
  return keep_running;
}

int run_host(const HostOptions& options, const zd::DesktopStart& start) {
  emit({{"kind", "start"}, {"share_paths", start.share_paths}, {"background", start.background}});
  auto config = std::make_shared<zd::ConfigStore>();
  if (!options.name.empty()) config->update([&](zd::Settings& settings) { settings.device_name = options.name; });
  auto events = std::make_shared<zd::EventChannel>();
  auto runtime = zd::Runtime::create(config, events, zd::system_clock(), options.runtime);
  runtime->start();

  bool announced = false;
  std::string pending;
  for (;;) {
    // Commands arrive on stdin; waiting on it doubles as the 100 ms pump interval.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&input, 1, 100);
    if (ready > 0) {
      char buffer[65536];
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        runtime->stop();
        return 0;  // the test that drove this host has gone
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (!handle_command(*runtime, line)) {
          runtime->stop();
          return 0;
        }
      }
    }
    if (!announced && runtime->http_port() != 0) {
      announced = true;
      emit({{"kind", "ready"}, {"port", runtime->http_port()}});
    }
    while (auto event = events->try_take()) {
      emit(event_json(*event));
      if (std::holds_alternative<zd::ev::ExternalQuit>(*event)) {
        runtime->stop();
        return 0;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  HostOptions options;
  try {
    options = parse_host_options(args);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "zd_headless: bad option: %s\n", failure.what());
    return 64;
  }
  zd::EntryOptions entry;
  entry.http_port = options.runtime.http_port;
  return zd::run_main(
      args, [&](const zd::DesktopStart& start) { return run_host(options, start); }, entry);
}
