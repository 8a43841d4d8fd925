// The control route and the commands behind it: the secret file, the checks that keep other users and web
// pages out, the choice of the target device and the checks of a send before anything goes out.
#include "service/control.h"
#include "service/control_pairing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "service/control_secret.h"
#include "service/raw_http.h"
#include "service/runtime_fixture.h"
#include "service_node.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zd {
namespace {

namespace fs = std::filesystem;
using test::FakeExchange;
using test::Node;

// ---- the secret file ----

TEST(ControlSecret, IsMadeOnceAsPrivateHexAndThenKept) {
  test::TempDir dir;
  // Nothing here creates this subfolder, so the first call has to make it along with the file.
  const fs::path folder = dir.path() / "settings";
  const std::string first = load_or_create_control_secret(folder);
  // 64 hex digits carry 32 bytes. The next check allows lowercase digits only, so a secret in
  // capitals would fail it.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(load_or_create_control_secret(folder), first);
  EXPECT_EQ(test::read_file(folder / CONTROL_SECRET_FILE), first);
#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(::stat((folder / CONTROL_SECRET_FILE).c_str(), &info), 0);
  // The mask 0777 cuts the file type bits out of st_mode. What is left must be 0600: the owner
  // reads and writes, group and others have no rights.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
  // No temporary file is left behind.
  EXPECT_EQ(test::folder_names(folder), std::vector<std::string>{CONTROL_SECRET_FILE});
}

TEST(ControlSecret, ProcessesThatMakeItAtOnceAgreeOnOne) {
  test::TempDir dir;
  // The vector gets its full size before the threads start. Each thread then writes only its own
  // element, so no lock is needed as long as nothing resizes it.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = load_or_create_control_secret(dir.path()); });
  // All threads must be joined before seen is read, and a thread that is still joinable when
  // destroyed ends the process.
  for (auto& thread : threads) thread.join();
  // The set folds equal strings together, so eight equal results leave one entry and a single
  // differing secret would leave two.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
}

TEST(ControlSecret, RefusesAFileThatIsNotASecretOfThisUser) {
  struct Case {
    const char* name;
    // Gets the full path at which the secret is expected and puts something unsuitable there
    // before the call under test.
    std::function<void(const fs::path&)> prepare;
  };
  const std::vector<Case> cases = {
      {"garbage", [](const fs::path& file) { test::write_file(file, "not a secret"); }},
      {"a folder", [](const fs::path& file) { fs::create_directory(file); }},
#ifndef _WIN32
      {"readable by others",
       [](const fs::path& file) {
         // The content is well formed, 64 hex digits, so only the file's mode can be the reason
         // for the refusal.
         test::write_file(file, std::string(64, 'a'));
         // Without an option, fs::permissions replaces the whole mode. The result is 0604: the
         // owner's rights plus reading for others.
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
       }},
      {"a link elsewhere",
       [](const fs::path& file) {
         // The link's target has a well-formed secret and gets mode 0600 below. A check that
         // followed the link would find nothing wrong, so the link itself must be noticed.
         test::write_file(file.parent_path() / "elsewhere", std::string(64, 'a'));
         fs::permissions(file.parent_path() / "elsewhere", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink(file.parent_path() / "elsewhere", file);
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so that what one case leaves behind cannot decide the next.
    test::TempDir dir;
    c.prepare(dir.path() / CONTROL_SECRET_FILE);
    EXPECT_THROW(load_or_create_control_secret(dir.path()), std::runtime_error);
  }
}

TEST(ControlSecret, SignaturesDependOnSecretAndMessage) {
  const std::string secret(64, 'a'), other(64, 'b');
  const std::string signature = control_signature(secret, "message");
  EXPECT_TRUE(control_signature_matches(secret, "message", signature));
  // Each refusal below changes one input only: the secret, one letter of the message, the
  // signature cut to 63 characters, and an empty signature. The cut one shows that a matching
  // beginning is not enough.
  EXPECT_FALSE(control_signature_matches(other, "message", signature));
  EXPECT_FALSE(control_signature_matches(secret, "messagE", signature));
  EXPECT_FALSE(control_signature_matches(secret, "message", signature.substr(0, 63)));
  EXPECT_FALSE(control_signature_matches(secret, "message", ""));
}

// ---- the route ----

class ControlRoute : public ::testing::Test {
 protected:
  // The secret is made in the node's own folder, so the tests sign with the same value that the
  // route checks against.
  ControlRoute() : node("a-id", "Laptop A") { secret = load_or_create_control_secret(node.dir.path()); }

  // Fills in nonce and time only where the caller gave none, so a test can set its own time. The
  // time is the node's clock in milliseconds, so it moves along when a test advances that clock.
  json request(json body) const {
    if (!body.contains("nonce")) body["nonce"] = random_hex_id();
    if (!body.contains("time")) body["time"] = static_cast<std::int64_t>(node.clock->wall() * 1000.0);
    return body;
  }
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The headers the command line sends for this body.
  Headers program_headers(const std::string& body) const {
    // The signature covers the exact bytes of the body. Callers therefore dump the JSON once and
    // hand the same string to this method and to send().
    return {{"Host", "127.0.0.1:8765"},
            {"Content-Type", "application/json; charset=utf-8"},
            {CONTROL_SIGNATURE_HEADER, control_signature(secret, body)}};
  }
  // The remote address is a parameter, so a test can let the request seem to come from another
  // computer.
  std::unique_ptr<FakeExchange> send(const std::string& body, const Headers& headers,
                                     const std::string& remote = "127.0.0.1") {
    return node.post(CONTROL_PATH, body, headers, remote);
  }

  Node node;
  std::string secret;
};

TEST_F(ControlRoute, ASignedRequestIsAnsweredWithAProofOfTheSecret) {
  const json body = request({{"command", "hello"}});
  const std::string text = body.dump();
  auto answer = send(text, program_headers(text));
  EXPECT_EQ(answer->status(), 200u);
  EXPECT_TRUE(answer->answer().value("ok", false));
  // The proof is a signature over a text made from the request's own nonce. It shows that the
  // answer comes from a holder of the secret and belongs to this request.
  EXPECT_TRUE(control_signature_matches(secret, control_proof_text(body["nonce"].get<std::string>()),
                                        answer->answer().value("proof", std::string())));
}

TEST_F(ControlRoute, RefusesWhatDoesNotComeFromThisUsersProgram) {
  struct Case {
    const char* name;
    // Runs after the valid request has been built and signed, and may alter all three parts in
    // place.
    std::function<void(std::string& body, Headers& headers, std::string& remote)> change;
    unsigned status;
  };
  // Overwrites the first header of exactly this name or else appends one. Without the overwrite, a
  // changed Host would go out as a second header beside the valid one.
  auto set = [](Headers& headers, const std::string& name, const std::string& value) {
    for (auto& [n, v] : headers)
      if (n == name) {
        v = value;
        return;
      }
    headers.emplace_back(name, value);
  };
  auto drop = [](Headers& headers, const std::string& name) {
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  };
  // Each case spoils one thing in a request that would otherwise be taken. The changed body loses
  // its closing brace and is no longer JSON, yet 403 is expected and not 400, so the signature has
  // to be judged before the parser. Origin and Sec-Fetch-Site are headers that browsers add, and
  // after DNS rebinding the Host still carries the page's own name.
  const std::vector<Case> cases = {
      {"no signature", [&](std::string&, Headers& h, std::string&) { drop(h, CONTROL_SIGNATURE_HEADER); }, 403},
      {"signed with another secret",
       [&](std::string& b, Headers& h, std::string&) {
         set(h, CONTROL_SIGNATURE_HEADER, control_signature(std::string(64, '0'), b));
       },
       403},
      {"body changed after signing", [&](std::string& b, Headers&, std::string&) { b.back() = ' '; }, 403},
      {"from another host", [&](std::string&, Headers&, std::string& r) { r = "192.168.1.30"; }, 403},
      {"a web page (Origin)", [&](std::string&, Headers& h, std::string&) { set(h, "Origin", "null"); }, 403},
      {"a web page (Sec-Fetch)",
       [&](std::string&, Headers& h, std::string&) { set(h, "Sec-Fetch-Site", "cross-site"); }, 403},
      {"DNS rebinding (Host)", [&](std::string&, Headers& h, std::string&) { set(h, "Host", "attacker.example:8765"); },
       403},
      {"a form post (Content-Type)",
       [&](std::string&, Headers& h, std::string&) { set(h, "Content-Type", "text/plain"); }, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asks for the device list rather than sending a hello, so that the check below can tell
    // whether a refused request still got data.
    std::string body = request({{"command", "devices"}}).dump();
    Headers headers = program_headers(body);
    std::string remote = "127.0.0.1";
    c.change(body, headers, remote);
    auto answer = send(body, headers, remote);
    EXPECT_EQ(answer->status(), c.status);
    EXPECT_FALSE(answer->answer().contains("devices"));
    // A refused sender must not receive a proof either, since the proof is reserved for requests
    // that were accepted as signed.
    EXPECT_FALSE(answer->answer().contains("proof"));
  }
}

TEST_F(ControlRoute, ARecordedRequestCannotBePlayedAgainNorLate) {
  const std::string body = request({{"command", "hello"}}).dump();
  EXPECT_EQ(send(body, program_headers(body))->status(), 200u);
  EXPECT_EQ(send(body, program_headers(body))->status(), 403u) << "the same nonce twice";

  // One time lies behind the node's clock and one ahead of it. With the clock at 1000 s they
  // become 939000 and 1061000 ms. Each request has a new nonce and a correct signature, so only
  // the time can refuse it.
  for (double skew : {-61.0, 61.0}) {
    const std::string late =
        request({{"command", "hello"}, {"time", static_cast<std::int64_t>((node.clock->wall() + skew) * 1000.0)}})
            .dump();
    EXPECT_EQ(send(late, program_headers(late))->status(), 403u) << skew;
  }
  // Built without request(), which would add the two fields. The signature is correct, so the
  // request gets past the 403 checks and fails with 400 for its content.
  const std::string unsigned_fields = json{{"command", "hello"}}.dump();
  EXPECT_EQ(send(unsigned_fields, program_headers(unsigned_fields))->status(), 400u) << "no nonce and time";
}

TEST_F(ControlRoute, RefusesEveryoneWhileTheSecretFileIsUnsafeWithoutNamingIt) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes are a POSIX matter";
#else
  const fs::path file = node.dir.path() / CONTROL_SECRET_FILE;
  // The add option keeps the existing bits, so the file goes from 0600 to 0604. The fixture's
  // secret still matches the file, which leaves the mode as the only reason to refuse.
  fs::permissions(file, fs::perms::others_read, fs::perm_options::add);
  const std::string body = request({{"command", "hello"}}).dump();
  auto answer = send(body, program_headers(body));
  EXPECT_EQ(answer->status(), 403u);
  EXPECT_EQ(answer->answer().value("error", std::string()), CONTROL_REFUSED) << "a stranger learns no path";
  // Mended while the instance runs: the next request is taken.
  fs::permissions(file, fs::perms::others_read, fs::perm_options::remove);
  // A new request with its own nonce, so the result does not depend on whether the refused one was
  // noted as used.
  const std::string again = request({{"command", "hello"}}).dump();
  EXPECT_EQ(send(again, program_headers(again))->status(), 200u);
#endif
}

TEST_F(ControlRoute, ARequestTakenBeforeARestartIsRefusedAfterIt) {
  const std::string body = request({{"command", "hello"}}).dump();
  EXPECT_EQ(send(body, program_headers(body))->status(), 200u);
  // The next run of the program: a new Runtime on the same settings folder.
  auto restarted = Runtime::create(node.store, std::make_shared<EventChannel>(), node.clock, node.rt->options);
  // Built by hand because node.post() belongs to the first Runtime, while this request must reach
  // the restarted one.
  FakeExchange replay("POST", CONTROL_PATH, body);
  replay.set("Content-Length", std::to_string(body.size()));
  for (const auto& [name, value] : program_headers(body)) replay.set(name, value);
  // The restarted Runtime shares the node's clock, which has not moved. The request is still
  // recent and correctly signed, so only a nonce kept in the settings folder can lead to the
  // refusal.
  Handler(restarted, replay).handle();
  EXPECT_EQ(replay.status(), 403u);
  EXPECT_FALSE(replay.answer().contains("proof"));

  const fs::path book = node.dir.path() / CONTROL_NONCE_FILE;
#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(::stat(book.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
  // Once a request could no longer pass for its time, its nonce is dropped from the file.
  node.clock->advance(CONTROL_MAX_SKEW_SECONDS + 10);
  // Takes its time from the clock that was just advanced, so it is recent while the first request
  // is now too old.
  const std::string later = request({{"command", "hello"}}).dump();
  EXPECT_EQ(send(later, program_headers(later))->status(), 200u);
  const json kept = json::parse(test::read_file(book));
  // The file is a JSON object with the nonces as keys. Two requests were taken but one entry
  // remains, and the next check makes sure that it is the later one.
  EXPECT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_TRUE(kept.contains(json::parse(later)["nonce"].get<std::string>())) << kept.dump();
  EXPECT_EQ(test::folder_names(node.dir.path()),
            (std::vector<std::string>{"config.json", CONTROL_NONCE_FILE, CONTROL_SECRET_FILE}))
      << "no temporary file is left behind";
}

// ---- the program's own loopback requests: /local/quit and /local/enqueue ----

class LocalRoute : public ::testing::Test {
 protected:
  LocalRoute() : node("a-id", "Laptop A") { secret = load_or_create_control_secret(node.dir.path()); }

  struct Request {
    std::string path;
    std::string body;
    std::string signature;  // the header's value; "" for none
    std::string remote = "127.0.0.1";
  };
  // The routes that read no body sign none.
  static std::string signed_part(const std::string& path, const std::string& body) {
    // For these two routes the signature is made over an empty string, whatever body is sent
    // along. Signing their body here would give a signature that the route does not accept.
    return path == "/local/quit" || path == "/local/show" ? "" : body;
  }
  // The signature is bound to the method, the path, the signed part and the node's time. The
  // header value holds fields separated by blanks: the time, the nonce and a third one. The
  // default body suits /local/enqueue.
  Request signed_request(const std::string& path, const std::string& body = "{\"paths\": [\"/home/a/b.txt\"]}") const {
    return {path, body, local_signature_value(secret, "POST", path, signed_part(path, body), node.clock->wall())};
  }
  using Headers = std::vector<std::pair<std::string, std::string>>;
  std::unique_ptr<FakeExchange> send(const Request& r) {
    Headers headers = {{"Host", "127.0.0.1:8765"}, {"Content-Type", "application/json"}};
    // With an empty signature the header is left out altogether, which is not the same as sending
    // it empty.
    if (!r.signature.empty()) headers.emplace_back(LOCAL_SIGNATURE_HEADER, r.signature);
    return node.post(r.path, r.body, headers, r.remote);
  }
  // The events that the local routes posted, in order.
  std::vector<Event> local_events() {
    // Keeps only the three kinds that the local routes post. Whatever else the node reports is
    // dropped, so the tests can count exactly.
    std::vector<Event> found;
    for (Event& event : node.drain())
      if (std::holds_alternative<ev::ExternalQuit>(event) || std::holds_alternative<ev::ExternalFiles>(event) ||
          std::holds_alternative<ev::ExternalShow>(event))
        found.push_back(std::move(event));
    return found;
  }

  Node node;
  // What signed_request() signs with. A test that replaces the secret file must assign the new
  // value here as well.
  std::string secret;
};

TEST_F(LocalRoute, SignedRequestsGetTheirAnswersAndEvents) {
  auto quit = send(signed_request("/local/quit"));
  EXPECT_EQ(quit->status(), 200u);
  EXPECT_EQ(quit->answer(), json({{"ok", true}, {"message", "Zephyrdrop wird beendet."}}));
  // The 7 is not a string and is skipped without failing the request: three entries come in, the
  // count is 2, and the event below carries only /a and /b.
  auto enqueue = send(signed_request("/local/enqueue", "{\"paths\": [\"/a\", 7, \"/b\"]}"));
  EXPECT_EQ(enqueue->status(), 200u);
  EXPECT_EQ(enqueue->answer(), json({{"ok", true}, {"count", 2}}));
  auto show = send(signed_request("/local/show", "{}"));
  EXPECT_EQ(show->status(), 200u);
  EXPECT_EQ(show->answer(), json({{"ok", true}}));
  const auto events = local_events();
  // Stops the test on a wrong count, because the lines below index into the vector.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ev::ExternalQuit>(events[0]));
  ASSERT_TRUE(std::holds_alternative<ev::ExternalFiles>(events[1]));
  EXPECT_EQ(std::get<ev::ExternalFiles>(events[1]).paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(std::holds_alternative<ev::ExternalShow>(events[2]));
}

TEST_F(LocalRoute, RefusesWhatTheOwnersProgramDidNotSignJustNow) {
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::string error;
  };
  // Returns one field of the header value, counted from 0. For "12 ab cd" and index 1 the loop
  // reads "12", then "ab", and returns "ab".
  auto field = [](const std::string& value, int index) {
    std::istringstream in(value);
    std::string part;
    for (int i = 0; i <= index; ++i) in >> part;
    return part;
  };
  // Each change leaves the rest of the request valid. The last case expects another text than
  // CONTROL_REFUSED, so a foreign address is told apart from a bad signature even when the
  // signature is right.
  const std::vector<Case> cases = {
      {"unsigned", [](Request& r) { r.signature.clear(); }, CONTROL_REFUSED},
      {"a header of two fields", [&](Request& r) { r.signature = field(r.signature, 0) + " " + field(r.signature, 1); },
       CONTROL_REFUSED},
      {"a nonce that is not hex",
       [&](Request& r) {
         // Puts 32 letters z in the nonce's place and keeps the other two fields as they were.
         r.signature = field(r.signature, 0) + " " + std::string(32, 'z') + " " + field(r.signature, 2);
       },
       CONTROL_REFUSED},
      {"signed with another secret",
       [&](Request& r) {
         r.signature = local_signature_value(std::string(64, '0'), "POST", r.path, signed_part(r.path, r.body),
                                             node.clock->wall());
       },
       CONTROL_REFUSED},
      {"signed for the other route",
       [&](Request& r) {
         // Takes the enqueue path for quit, and the quit path for the four others. The signed part
         // still follows the real path, so only the path within the signature is wrong.
         const std::string other = r.path == "/local/quit" ? "/local/enqueue" : "/local/quit";
         r.signature = local_signature_value(secret, "POST", other, signed_part(r.path, r.body), node.clock->wall());
       },
       CONTROL_REFUSED},
      {"signed a minute too early",
       [&](Request& r) {
         // One second beyond the allowed difference, so the signature is correct but too old.
         r.signature = local_signature_value(secret, "POST", r.path, signed_part(r.path, r.body),
                                             node.clock->wall() - CONTROL_MAX_SKEW_SECONDS - 1);
       },
       CONTROL_REFUSED},
      {"signed from another host", [](Request& r) { r.remote = "192.168.1.30"; }, "Nur lokal erlaubt."},
  };
  // Five routes with seven cases each make 35 requests, and every one of them must be refused in
  // the same form.
  for (const char* path : {"/local/quit", "/local/enqueue", "/local/show", CODE_PATH, PAIR_PATH}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      // Signed anew for every case, so no refusal can come from a nonce that an earlier case used.
      Request r = signed_request(path);
      c.change(r);
      auto answer = send(r);
      EXPECT_EQ(answer->status(), 403u);
      // Compares the whole answer, so an additional field such as a proof would fail here too.
      EXPECT_EQ(answer->answer(), json({{"ok", false}, {"error", c.error}}));
    }
  }
  Request changed = signed_request("/local/enqueue");
  // The signature still belongs to the default body, while path, time and nonce remain valid. Only
  // the body's part in the signature can give the change away.
  changed.body = "{\"paths\": [\"/home/a/.ssh/id_ed25519\"]}";
  EXPECT_EQ(send(changed)->status(), 403u) << "the body changed after signing";
  for (const char* path : {"/local/quit", "/local/enqueue", "/local/show"}) {
    // The same object is sent twice, with the same nonce. The first must be taken and the second
    // refused, although its time is still valid.
    const Request once = signed_request(path);
    EXPECT_EQ(send(once)->status(), 200u) << path;
    EXPECT_EQ(send(once)->status(), 403u) << path << " played again";
  }
  // The 35 bad requests, the changed body and the three repeats must leave no event behind.
  EXPECT_EQ(local_events().size(), 3u) << "only the three requests taken once";
}

TEST_F(LocalRoute, TheCodeAndPairRoutesAnswerTheOwnerWithAProof) {
  // Takes the nonce from the second field of the request's own header and checks the answer's
  // proof against it, so a proof made for another request does not count.
  const auto proven = [&](const Request& r, const json& answer) {
    std::istringstream fields(r.signature);
    std::string time, nonce;
    fields >> time >> nonce;
    return control_signature_matches(secret, control_proof_text(nonce), answer.value("proof", std::string()));
  };
  // Read before the request, since merely asking for the code must not replace it.
  const std::string before = node.rt->pair_codes().current().code;
  const Request asked = signed_request(CODE_PATH, "{}");
  auto code = send(asked);
  ASSERT_EQ(code->status(), 200u);
  EXPECT_TRUE(proven(asked, code->answer()));
  EXPECT_EQ(code->answer()["code"], before);
  EXPECT_FALSE(code->answer()["locked"]);
  EXPECT_GT(code->answer()["seconds_left"].get<int>(), 590);
  EXPECT_EQ(send(asked)->status(), 403u) << "played again";

  auto renewed = send(signed_request(CODE_PATH, "{\"new\": true}"));
  ASSERT_EQ(renewed->status(), 200u);
  // The expected code is read only after the answer, because this request asks for a new one.
  EXPECT_EQ(renewed->answer()["code"], node.rt->pair_codes().current().code);

  // Too many wrong guesses lock the code; the answer tells it from one that ran out.
  for (int i = 0; i < node.rt->options.max_wrong_pair_attempts; ++i)
    node.rt->pair_codes().redeem("x", [] { return true; });
  // Sent without "new", so the lock has to show as it is. Locked and expired are separate fields
  // and only the first may be set here.
  auto locked = send(signed_request(CODE_PATH, "{}"));
  EXPECT_TRUE(locked->answer()["locked"]);
  EXPECT_FALSE(locked->answer()["expired"]);

  // The request is signed correctly but its target is a public address. It fails with 400 for its
  // content and still carries a proof, unlike the 403 refusals, which carry none.
  const Request pair = signed_request(PAIR_PATH, "{\"target\": \"8.8.8.8\", \"code\": \"123456\"}");
  auto refused = send(pair);
  EXPECT_EQ(refused->status(), 400u);
  EXPECT_TRUE(proven(pair, refused->answer()));
  EXPECT_EQ(refused->answer()["error"], "Gib eine private IPv4-Adresse ein, z. B. 192.168.178.123.");
  EXPECT_EQ(refused->answer()["kind"], control_kind::USAGE);
}

TEST(PairTarget, AddressesAreReadAsThePairingDialogReadsThemAndCodesLoseTheirSeparators) {
  struct Case {
    std::string target;
    std::optional<std::string> ip;  // nothing: a name
    // Only compared when an address is expected, so it is 0 for names and refusals.
    int port;
    std::string error;  // the refusal, if any
  };
  const std::vector<Case> cases = {
      {"192.168.178.20", "192.168.178.20", HTTP_PORT, ""},
      {"10.0.0.7:8865", "10.0.0.7", 8865, ""},
      {"Handy", std::nullopt, 0, ""},
      {"Pixel 7", std::nullopt, 0, ""},
      {"8.8.8.8", std::nullopt, 0, "Gib eine private IPv4-Adresse ein, z. B. 192.168.178.123."},
      {"127.0.0.1", "127.0.0.1", HTTP_PORT, ""},
      {"100.64.0.1", std::nullopt, 0, "Gib eine private IPv4-Adresse ein, z. B. 192.168.178.123."},
      {"192.168.001.10", std::nullopt, 0, "Gib eine private IPv4-Adresse ein, z. B. 192.168.178.123."},
      {"192.168.1", std::nullopt, 0, "Gib eine private IPv4-Adresse ein, z. B. 192.168.178.123."},
      {"192.168.1.2:0", std::nullopt, 0, "Ungültiger Port „0“."},
      {"192.168.1.2:", std::nullopt, 0, "Ungültiger Port „“."},
      {"192.168.1.2:65536", std::nullopt, 0, "Ungültiger Port „65536“."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    try {
      const std::optional<PairAddress> address = pair_address(c.target);
      // Reached only when nothing was thrown. A case that expects a refusal has a text here and
      // therefore fails.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(address.has_value(), c.ip.has_value());
      // An EXPECT does not stop the test, so both values are checked again before they are
      // dereferenced.
      if (address && c.ip) {
        EXPECT_EQ(address->ip, *c.ip);
        EXPECT_EQ(address->port, c.port);
      }
    } catch (const CommandError& error) {
      EXPECT_EQ(error.what(), c.error);
      EXPECT_EQ(error.kind, control_kind::USAGE);
    }
  }
  // Blanks and the hyphen are dropped and six digits must remain. Five, seven, none at all, or
  // letters are refused.
  EXPECT_EQ(pair_code_digits(" 123-456 "), "123456");
  for (const char* bad : {"12345", "1234567", "", "abcdef"}) EXPECT_THROW(pair_code_digits(bad), CommandError) << bad;
}

TEST_F(LocalRoute, ABodyThatCannotBeReadFailsAsItIsAndABadOneOnlyWhenSigned) {
  // 524289 bytes are one more than 512 KiB. The signature is correct, but checking it would need
  // the body, so the size has to be judged first.
  Request large = signed_request("/local/enqueue", std::string(524289, ' '));
  auto answer = send(large);
  EXPECT_EQ(answer->status(), 400u);
  EXPECT_EQ(answer->answer().value("error", std::string()), "Ungültige Datengröße.");
  // Nothing of the body was read, so the refusal rests on the announced length alone.
  EXPECT_EQ(answer->consumed(), 0u);

  // Correctly signed but not JSON. Its sender may learn what is wrong with the content.
  Request garbled = signed_request("/local/enqueue", "{paths");
  EXPECT_EQ(send(garbled)->status(), 400u) << "signed: the parser's message";
  garbled.signature =
      local_signature_value(std::string(64, '0'), "POST", garbled.path, garbled.body, node.clock->wall());
  EXPECT_EQ(send(garbled)->status(), 403u) << "not signed: nothing about its content";
  EXPECT_TRUE(local_events().empty());
}

// The owner's request when the used nonces cannot be written down (here a folder holds the file's place): refused,
// since a restart would take it again, but with the cause rather than a bare refusal.
TEST_F(LocalRoute, ANonceThatCannotBeWrittenDownRefusesWithItsCause) {
  // The entry inside keeps the folder from being empty, so it cannot simply be removed or replaced
  // by a file.
  fs::create_directories(node.dir.path() / CONTROL_NONCE_FILE / "x");
  auto quit = send(signed_request("/local/quit"));
  EXPECT_EQ(quit->status(), 400u);
  const std::string error = quit->answer().value("error", std::string());
  // rfind with position 0 tests whether the text starts this way. The cause that follows depends
  // on the system and is left open.
  EXPECT_EQ(error.rfind("Die Anfrage kann nicht vermerkt werden (control.nonces): ", 0), 0u) << error;
  // The quit was correctly signed, but without a noted nonce it must not take effect.
  EXPECT_TRUE(local_events().empty());
}

// A secret replaced while the instance runs (after it leaked, say): the new one is taken, the old one no more.
TEST_F(LocalRoute, AReplacedSecretIsTakenAndTheOldOneRefused) {
  const std::string old_secret = secret;
  // Sent first, so the running instance has already worked with the old secret before the file
  // changes.
  EXPECT_EQ(send(signed_request("/local/quit"))->status(), 200u);
  fs::remove(node.dir.path() / CONTROL_SECRET_FILE);
  // The file is gone, so this call makes a new secret. Storing it in the fixture lets
  // signed_request() use it from here on.
  secret = load_or_create_control_secret(node.dir.path());
  ASSERT_NE(secret, old_secret);
  EXPECT_EQ(send(signed_request("/local/enqueue"))->status(), 200u);
  const std::string path = "/local/quit";
  // Time, nonce and path are valid for this moment and quit signs an empty part, so the old secret
  // is the only thing wrong.
  const Request stale{path, "", local_signature_value(old_secret, "POST", path, "", node.clock->wall())};
  EXPECT_EQ(send(stale)->status(), 403u);
}

TEST_F(LocalRoute, ARequestTakenBeforeARestartIsRefusedAfterIt) {
  const Request quit = signed_request("/local/quit");
  EXPECT_EQ(send(quit)->status(), 200u);
  // Same folder, same clock and unchanged request: the signature and its time would still pass, so
  // the refusal must come from the nonce noted before the restart.
  auto restarted = Runtime::create(node.store, std::make_shared<EventChannel>(), node.clock, node.rt->options);
  FakeExchange replay("POST", quit.path, quit.body);
  replay.set("Content-Length", std::to_string(quit.body.size()));
  replay.set("Host", "127.0.0.1:8765");
  replay.set("Content-Type", "application/json");
  replay.set(LOCAL_SIGNATURE_HEADER, quit.signature);
  Handler(restarted, replay).handle();
  EXPECT_EQ(replay.status(), 403u);
  EXPECT_EQ(replay.answer(), json({{"ok", false}, {"error", CONTROL_REFUSED}}));
}

#ifndef _WIN32
// Another user of this computer: cannot read the secret, and so cannot end the instance nor fill its list.
TEST(LocalRouteStranger, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A running instance with a real port is needed, because the child process can reach it only
  // through the network.
  test::LiveRuntime live;
  const auto port = live.start();
  live.secret();
  const pid_t child = ::fork();
  // The child leaves only through _exit, so it neither goes on with the test program nor runs
  // destructors on its copies of the parent's objects.
  if (child == 0) {
    // The group is changed first, because after setuid the process would no longer have the right
    // to change it. Exit status 2 is kept for a switch that did not work.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // Collects the failures as separate bits, so one exit status can report several. 12, for
    // example, means that the secret was read and a request was not refused.
    int code = 0;
    try {
      // Expected to throw. The next line is reached only if this user did get a secret.
      load_or_create_control_secret(live.dir.path());
      code |= 4;
    } catch (const std::exception&) {
    }
    for (const char* path : {"/local/quit", "/local/enqueue"}) {
      try {
        const auto answer = test::raw_request(
            port, test::as_local_program(test::post_bytes(path, "{\"paths\": [\"/root/geheim.txt\"]}"), port));
        if (answer.status != 403 || answer.json() != json({{"ok", false}, {"error", CONTROL_REFUSED}})) code |= 8;
      } catch (const std::exception&) {
        code |= 16;
      }
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Root of a user namespace (in-netns as a normal user) has no other uid to become.
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no other user to become here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: read the secret, 8: not refused, 16: no answer";
  // Checked in the parent, where the instance runs: a refused request must not have posted an
  // event either.
  EXPECT_TRUE(live.log.of<ev::ExternalQuit>().empty());
  EXPECT_TRUE(live.log.of<ev::ExternalFiles>().empty());
}
#endif

// ---- the commands ----

Peer stored_peer(const std::string& id, const std::string& name, const std::string& ip = "127.0.0.9") {
  // The token comes from the id, so peers with equal names still differ in it. The default address
  // is a loopback one, so a connection attempt would stay on this computer.
  Peer peer;
  peer.device_id = id;
  peer.name = name;
  peer.token = "token-" + id;
  peer.role = "desktop";
  peer.platform = "linux";
  peer.ip = ip;
  peer.port = 9;
  return peer;
}

TEST(ControlTarget, ChoosesThePairedDeviceTheUserMeans) {
  struct Case {
    const char* name;
    std::vector<Peer> peers;
    std::string to;
    std::string chosen;       // the id, or "" when it fails
    std::string message_has;  // for failures: a part of the message
  };
  // The two phones share a name and differ only in their id, which makes the name alone ambiguous.
  const Peer tablet = stored_peer("t-1", "Tablet"), phone = stored_peer("p-1", "Handy"),
             phone2 = stored_peer("p-2", "Handy");
  // An empty wish is enough only when a single device is paired. A name counts regardless of case,
  // but two matches are a failure that lists both ids, so that the user can choose by id. The
  // Tablet is added first and yet listed after the Handy, so the message does not follow the order
  // of pairing.
  const std::vector<Case> cases = {
      {"the only paired device", {tablet}, "", "t-1", ""},
      {"none paired", {}, "", "", "Kein Gerät gekoppelt"},
      {"several, no --to", {tablet, phone}, "", "", "Handy (p-1), Tablet (t-1)"},
      {"by id", {tablet, phone}, "p-1", "p-1", ""},
      {"by name", {tablet, phone}, "Tablet", "t-1", ""},
      {"by name, other case", {tablet, phone}, "tablet", "t-1", ""},
      {"two of that name", {tablet, phone, phone2}, "Handy", "", "Handy (p-1), Handy (p-2)"},
      {"two of that name, by id", {tablet, phone, phone2}, "p-2", "p-2", ""},
      {"unknown", {tablet}, "Drucker", "", "Gekoppelt: Tablet (t-1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node for every case, so the peers of one case do not count in the next.
    Node node("own", "Ich");
    for (const Peer& peer : c.peers) node.store->add_peer(peer);
    try {
      const SeenDevice chosen = choose_target(*node.rt, c.to);
      // A case that should fail has an empty id here, so a device chosen by mistake fails this
      // comparison.
      EXPECT_EQ(chosen.device_id, c.chosen);
    } catch (const CommandError& error) {
      // Reached only after a refusal, so a case that names a device to be chosen fails here and
      // shows the message.
      EXPECT_EQ(c.chosen, "") << error.what();
      EXPECT_EQ(error.kind, control_kind::TARGET);
      EXPECT_NE(std::string(error.what()).find(c.message_has), std::string::npos) << error.what();
    }
  }
}

TEST(ControlCommands, ASendThatCannotStartSendsNothingAndSaysWhy) {
  Node node("own", "Ich");
  node.store->add_peer(stored_peer("t-1", "Tablet"));
  // A file that can be sent, so that a case using it fails only for the reason it names.
  const fs::path file = node.dir.path() / "a.txt";
  test::write_file(file, "a");
  struct Case {
    const char* name;
    json request;
    std::string kind;
  };
  // The missing file is listed after one that exists, so a single bad path must stop the whole
  // send. The text is one byte longer than MAX_CLIPBOARD_BYTES allows.
  const std::vector<Case> cases = {
      {"no files", {{"command", "send"}, {"files", json::array()}}, control_kind::USAGE},
      {"a relative path", {{"command", "send"}, {"files", {"a.txt"}}}, control_kind::USAGE},
      {"a missing file",
       {{"command", "send"}, {"files", {test::utf8_of(file), test::utf8_of(node.dir.path() / "gone")}}},
       control_kind::INPUT},
      {"a folder", {{"command", "send"}, {"files", {test::utf8_of(node.dir.path())}}}, control_kind::INPUT},
      {"an unknown device",
       {{"command", "send"}, {"files", {test::utf8_of(file)}}, {"to", "Drucker"}},
       control_kind::TARGET},
      {"a text too long",
       {{"command", "clip"}, {"text", std::string(MAX_CLIPBOARD_BYTES + 1, 'x')}},
       control_kind::DATA},
      {"an unknown command", {{"command", "format"}}, control_kind::USAGE},
      {"an unknown job", {{"command", "job"}, {"job", "0000"}}, control_kind::USAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = run_control_command(node.rt, c.request, false);
    // The default is true, so an answer without the field fails as well.
    EXPECT_FALSE(answer.value("ok", true));
    EXPECT_EQ(answer.value("kind", std::string()), c.kind) << answer.dump();
    // A job in the answer would mean that a transfer had been started.
    EXPECT_FALSE(answer.contains("job"));
  }
}

#ifndef _WIN32
// Root reads every file, so the check runs as another user, in a child process.
TEST(ControlCommands, AFileThisUserMayNotReadIsDeniedNotMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Node node("own", "Ich");
  fs::permissions(node.dir.path(), fs::perms::all);  // others may pass through
  const fs::path closed = node.dir.path() / "geschlossen", open = node.dir.path() / "offen";
  fs::create_directories(closed);
  fs::create_directories(open);
  // Mode 0700 keeps others from entering the folder, so they cannot even find out whether the file
  // exists. The answer must then speak of denied access and not of a missing file.
  fs::permissions(closed, fs::perms::owner_all);
  test::write_file(closed / "a.txt", "a");
  test::write_file(open / "privat.txt", "p");
  // Here the file itself is closed with mode 0600, so the access fails at the file instead of at
  // its folder.
  fs::permissions(open / "privat.txt", fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {closed / "a.txt", "Zugriff verweigert: "},
      {open / "privat.txt", "Zugriff verweigert: "},
      {open / "fehlt.txt", "Datei nicht gefunden: "},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(file.string());
    // One child per case, because a process that has given up root cannot take it back to prepare
    // or clean up.
    const pid_t child = ::fork();
    if (child == 0) {
      // Group before user, since the right to change the group is lost with root.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      // Works on the child's copy of the node, so no server is needed. The exit status carries the
      // result back: 0 if both text and kind match, 1 if not.
      const json answer = run_control_command(node.rt, {{"command", "send"}, {"files", {test::utf8_of(file)}}}, false);
      ::_exit(answer.value("error", std::string()) == message + test::utf8_of(file) &&
                      answer.value("kind", std::string()) == control_kind::INPUT
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Root of a user namespace (in-netns as a normal user) has no other uid to become.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no other user to become here";
    // A child ended by a signal must fail as well, so the status counts only after a normal exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}
#endif

}  // namespace
}  // namespace zd
