// Security properties that hold whatever the command: a plain-http relay URL
// to anything but the exact loopback names is refused before a connection is
// attempted (neither the relay address nor the proxy hears a thing), the
// identity file holding the private key is readable by its owner only, and a
// proxy password given on the command line is not left where every local
// user can read it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pairing/identity.hpp"
#include "pairing/nameplate.hpp"
#include "net/url.hpp"
#include "support/process.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "kiv-e2e-security-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A listener that only counts who knocks: any accepted connection fails the
// check below.
struct Tripwire {
  asio::io_context io;
  tcp::acceptor acceptor;
  explicit Tripwire(const char* address) : acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0)) {
    acceptor.non_blocking(true);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Waits (bounded) for somebody to connect, and keeps the connection open.
  bool knock_within(std::chrono::milliseconds limit, tcp::socket& into) {
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    boost::system::error_code ec;
    acceptor.accept(into, ec);
    return !ec;
  }
  bool knocked() {
    boost::system::error_code ec;
    tcp::socket s(io);
    acceptor.accept(s, ec);
    return !ec;
  }
};

}  // namespace

TEST(SecurityTest, PlainHttpRelayToOtherHostsIsRefusedBeforeConnecting) {
  // 127.0.0.2 is a loopback address, but not one of the two exact names that
  // may go without TLS; listening there shows whether anything dials out.
  Tripwire relay("127.0.0.2");
  Tripwire proxy("127.0.0.1");
  const std::string proxy_text = "http://user:secret@127.0.0.1:" + std::to_string(proxy.port());
  auto proxy_url = kiv::proxy_setting(proxy_text);
  ASSERT_TRUE(proxy_url && *proxy_url);

  const std::string port = std::to_string(relay.port());
  // A name that merely starts with a loopback address is a name like any other.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.2:" + port, "refusing non-TLS relay URL"},
      {"ws://127.0.0.2:" + port + "/r", "refusing non-TLS relay URL"},
      {"http://[::1]:" + port, "refusing non-TLS relay URL"},
      {"http://127.0.0.1.nip.io:" + port, "refusing non-TLS relay URL"},
  };
  for (const auto& [base, refusal] : cases) {
    for (const auto& via : {std::optional<kiv::Url>(), *proxy_url}) {
      asio::io_context io;
      auto done = asio::co_spawn(io, kiv::claim_nameplate(base, via), asio::use_future);
      io.run();
      auto result = done.get();
      ASSERT_FALSE(result) << base;
      EXPECT_TRUE(result.error().chain().ends_with(refusal)) << result.error().chain();
    }
    for (bool websocket : {false, true}) {
      auto url = kiv::endpoint_url(base, "/v1/ch/abcdefghijklmnopqrstuvwxyz?role=host", websocket);
      ASSERT_FALSE(url) << base;
      EXPECT_TRUE(url.error().chain().ends_with(refusal)) << url.error().chain();
    }
  }
  EXPECT_FALSE(relay.knocked());
  EXPECT_FALSE(proxy.knocked());
}

TEST(SecurityTest, IdentityFileIsOwnerOnlyEvenOverAStaleCompanion) {
  ScratchDir dir;
  const fs::path file = dir.path / "identity.json";
  // A world-readable companion left by some earlier run must not leak its
  // mode to the file that ends up holding the key.
  { std::ofstream(dir.path / "identity.json.tmp") << "stale"; }
  fs::permissions(dir.path / "identity.json.tmp", fs::perms(0644));
  ::umask(022);
  auto identity = kiv::load_or_create_identity(dir.path);
  ASSERT_TRUE(identity) << identity.error().chain();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path / "identity.json.tmp"));

  // Loading again keeps it as it is.
  auto again = kiv::load_or_create_identity(dir.path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->private_key, identity->private_key);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SecurityTest, ProxyPasswordLeavesTheCommandLineOtherUsersRead) {
  ScratchDir dir;
  Tripwire proxy("127.0.0.1");
  const std::string proxy_url = "http://user:sekret@127.0.0.1:" + std::to_string(proxy.port());
  const std::string shown = "http://user:***@127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    const char* program;
    std::vector<std::string> args;
  } cases[] = {
      {KIV_HOST_BIN, {"pair", "--relay", "http://127.0.0.1:9", "--proxy", proxy_url}},
      {KIV_CLIENT_BIN, {"pair", "--relay", "http://127.0.0.1:9", "--proxy=" + proxy_url, "7-acid-acorn-zoom"}},
  };
  for (const auto& c : cases) {
    auto program = kiv::test::Process::start(
        c.program, {.args = c.args, .set_env = {{"KIV_CONFIG_DIR", dir.path.string()}}});
    // Its first connection goes to the proxy, long after parsing: from then
    // on the command line is as other users see it.
    tcp::socket held(proxy.io);
    ASSERT_TRUE(proxy.knock_within(std::chrono::seconds(30), held)) << c.program;
    std::ifstream in("/proc/" + std::to_string(program->pid()) + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(cmdline.find("sekret"), std::string::npos) << c.program;
    EXPECT_NE(cmdline.find(shown), std::string::npos) << c.program;
  }
}
