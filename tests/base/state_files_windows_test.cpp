// State files on Windows: owner-only DACLs read back from the files and the
// folders made for them, a reparse point at the temporary name refused, and
// paths with letters outside ASCII.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/state_files.hpp"
#include "base/text_windows.hpp"
#include "support/files_windows.hpp"
#include "support/scratch.hpp"

using namespace kiv;
namespace fs = std::filesystem;

namespace {

using kiv::test::TempDir;
using kiv::test::open_to_everyone;
using kiv::test::under_wine;
using kiv::test::slurp;
using kiv::test::spill;

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, info.data(), size, &size));
  ::CloseHandle(token);
  LPWSTR text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text));
  std::wstring out = text ? text : L"";
  ::LocalFree(text);
  return out;
}

// The DACL of a file or folder as read back from it: whether it is protected
// from what the folder above would pass down, and who each entry lets in.
struct Dacl {
  bool is_protected = false;
  std::vector<std::wstring> allowed;  // SIDs of the access-allowed entries
  std::size_t others = 0;             // entries of any other kind
};

Dacl dacl_of(const fs::path& p) {
  Dacl out;
  HANDLE h = ::CreateFileW(p.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << p;
  if (h == INVALID_HANDLE_VALUE) return out;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  ::CloseHandle(h);
  if (!sd) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++out.others;
      continue;
    }
    LPWSTR text = nullptr;
    ::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text);
    out.allowed.push_back(text ? text : L"");
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

// Windows gives back the DACL that was set: protected, the user alone. Wine
// keeps no DACL where the file system stores none: it turns the one set
// into Unix mode bits and makes one up from them when asked, always with
// SYSTEM in it, never protected; what it can show is that nobody but the
// user (and SYSTEM) is let in.
void expect_owner_only(const fs::path& p) {
  SCOPED_TRACE(p.string());
  const Dacl d = dacl_of(p);
  std::vector<std::wstring> expected{current_user_sid()};
  if (under_wine()) {
    expected.insert(expected.begin(), L"S-1-5-18");
  } else {
    EXPECT_TRUE(d.is_protected);
  }
  EXPECT_EQ(d.allowed, expected);
  EXPECT_EQ(d.others, 0u);
}

bool lets_in_everyone(const fs::path& p) {
  const auto allowed = dacl_of(p).allowed;
  return std::find(allowed.begin(), allowed.end(), L"S-1-1-0") != allowed.end();
}

}  // namespace

TEST(StateFilesWindowsTest, FilesAndTheFoldersMadeForThemAreOwnerOnly) {
  TempDir dir;
  const Dacl outer_before = dacl_of(dir.path);
  // New file in new folders; then an existing file open to everyone, and a
  // stale temporary file open to everyone: every save ends owner-only.
  const fs::path file = dir.path / "a" / "b" / "peers.json";
  ASSERT_TRUE(write_json_atomic(file, "[]"));
  expect_owner_only(file);
  expect_owner_only(dir.path / "a");
  expect_owner_only(dir.path / "a" / "b");
  const Dacl outer_after = dacl_of(dir.path);  // an existing folder is left as it is
  EXPECT_EQ(outer_after.is_protected, outer_before.is_protected);
  EXPECT_EQ(outer_after.allowed, outer_before.allowed);

  ASSERT_NO_FATAL_FAILURE(open_to_everyone(file));
  ASSERT_TRUE(lets_in_everyone(file));
  ASSERT_TRUE(write_json_atomic(file, "[1]"));
  expect_owner_only(file);
  EXPECT_EQ(slurp(file), "[1]");

  const fs::path tmp = dir.path / "a" / "b" / "peers.json.tmp";
  spill(tmp, std::string(10000, 'x'));
  ASSERT_NO_FATAL_FAILURE(open_to_everyone(tmp));
  ASSERT_TRUE(lets_in_everyone(tmp));
  ASSERT_TRUE(write_json_atomic(file, "{}"));
  expect_owner_only(file);
  EXPECT_EQ(slurp(file), "{}");
  EXPECT_FALSE(fs::exists(tmp));
}

// A symbolic link or a junction planted at the temporary name is refused,
// and neither it nor what it points to is written.
TEST(StateFilesWindowsTest, TemporaryNameIsNeverFollowed) {
  TempDir dir;
  const fs::path file = dir.path / "peers.json";
  const fs::path tmp = dir.path / "peers.json.tmp";
  const fs::path elsewhere = dir.path / "elsewhere";
  spill(file, "[\"old\"]");
  spill(elsewhere, "untouched");
  const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  for (const fs::path& target : {elsewhere, dir.path / "would-be-created"}) {
    SCOPED_TRACE(target.string());
    fs::remove(tmp);
    if (!::CreateSymbolicLinkW(tmp.c_str(), target.c_str(), unprivileged)) {
      std::cout << "[ SKIPPED  ] no symbolic links here (error " << ::GetLastError() << ")\n";
      return;
    }
    auto r = write_json_atomic(file, "[]");
    if (r) {
      // Wine shows a symbolic link as what it points to, never as a reparse
      // point: the name is then taken for a stale file, deleted (the link,
      // not what it points to) and made afresh.
      EXPECT_TRUE(under_wine()) << "a reparse point was not refused";
      EXPECT_EQ(slurp(file), "[]");
      EXPECT_FALSE(fs::is_symlink(file));
      spill(file, "[\"old\"]");
    } else {
      EXPECT_EQ(r.error().chain(), "write " + tmp.string() + ": refusing to follow a reparse point");
      EXPECT_EQ(slurp(file), "[\"old\"]");
    }
  }
  EXPECT_EQ(slurp(elsewhere), "untouched");
  EXPECT_FALSE(fs::exists(dir.path / "would-be-created"));

  // A hard link is no reparse point: the name is taken for a stale file and
  // replaced, and the file it shares its content with keeps that content.
  fs::remove(tmp);
  ASSERT_TRUE(::CreateHardLinkW(tmp.c_str(), elsewhere.c_str(), nullptr)) << ::GetLastError();
  ASSERT_TRUE(write_json_atomic(file, "[\"new\"]"));
  EXPECT_EQ(slurp(file), "[\"new\"]");
  EXPECT_EQ(slurp(elsewhere), "untouched");
}

// A user folder named with letters outside ASCII (and outside any ANSI code
// page at once): saving, replacing and reading go through the wide API, and
// messages show the path as UTF-8.
TEST(StateFilesWindowsTest, PathsWithLettersOutsideAscii) {
  TempDir dir;
  const std::string user = "Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m \xce\xa3\xe6\x97\xa5";  // Zoë Ångström Σ日
  const fs::path config = dir.path / windows::wide(user) / "AppData" / "Roaming" / "kiv" / "kiv" / "config";
  const fs::path file = config / "peers.json";
  ASSERT_TRUE(write_json_atomic(file, "[1]"));
  ASSERT_TRUE(write_json_atomic(file, "[2]"));
  auto read = read_state_file(file);
  ASSERT_TRUE(read) << read.error().chain();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, "[2]");
  expect_owner_only(file);
  EXPECT_FALSE(fs::exists(config / "peers.json.tmp"));
  // The folder on disk has the very name (UTF-16 as given).
  EXPECT_TRUE(fs::is_directory(dir.path / windows::wide(user)));

  fs::create_directory(config / "d.json");
  auto failed = read_state_file(config / "d.json");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find(user), std::string::npos) << failed.error().message;
}
