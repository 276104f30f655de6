// A registry save that fails part-way (the file size limit cuts the write of
// the temporary companion) must leave the previous peers.json whole and
// readable, report a clear error, and let the next save succeed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scratch.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

namespace {

using kiv::test::slurp;
using kiv::test::TempDir;

std::string peer_json(std::string_view name) {
  return "{\"name\": \"" + std::string(name) +
         "\", \"relay_url\": \"https://relay.example\", \"routing_id\": \"abcdefghijklmnopqrstuvwxyz\", "
         "\"peer_pub\": \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"}";
}

// kiv-host under `prlimit --fsize=limit` (no limit when 0).
kiv::test::ProcessResult host(std::vector<std::string> args, const fs::path& config, long fsize_limit = 0) {
  std::string program = KIV_HOST_BIN;
  if (fsize_limit > 0) {
    args.insert(args.begin(), {"--fsize=" + std::to_string(fsize_limit), "--", program});
    program = "/usr/bin/prlimit";
  }
  return kiv::test::run_process(program, {.args = std::move(args),
                                          .set_env = {{"KIV_CONFIG_DIR", config.string()}, {"KIV_LOG", "error"}},
                                          .timeout = std::chrono::seconds(60)});
}

}  // namespace

TEST(FaultSaveTest, FailingWriteKeepsThePreviousRegistry) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit not installed";
  TempDir dir{"kiv-e2e-fault-save"};
  const fs::path file = dir.path / "peers.json";
  const std::string before = "[" + peer_json("a") + ",\n" + peer_json("b") + ",\n" + peer_json("c") + "]";
  { std::ofstream(file, std::ios::binary) << before; }

  // The new registry (two records, ~300 bytes) does not fit in 64 bytes.
  auto r = host({"unpair", "a"}, dir.path, 64);
  EXPECT_EQ(r.exit_code, 1) << "signal/timeout? " << r.err;
  EXPECT_EQ(r.out, "");
  // Writing the temporary file fails with the bare system error.
  EXPECT_EQ(r.err, "error: File too large\n");
  EXPECT_EQ(slurp(file), before);

  // Still readable, and the next save replaces it (and the cut companion).
  r = host({"peers"}, dir.path);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("a\t"), std::string::npos) << r.out;
  r = host({"unpair", "a"}, dir.path);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(slurp(file).find("\"a\""), std::string::npos);
  EXPECT_NE(slurp(file).find("\"b\""), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path / "peers.json.tmp"));
}
