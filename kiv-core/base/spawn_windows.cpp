// Starting a child on Windows: CreateProcessW with a command line quoted the
// way the C runtime splits it again, a wide environment block, and only the
// three standard handles inherited (the null device, ours, or pipes: a named
// pipe read with overlapped reads for output, a plain pipe for input). A
// child with a group of its own starts suspended, is put in a job of its own
// and only then runs, so that nothing it starts escapes the job; with
// ends_with_this_process the job kills everything in it once its last handle
// closes, which is at the latest when this process ends, however it ends.

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/text_windows.hpp"

namespace kiv {

namespace {

using windows::Handle;

// One argument as CommandLineToArgvW and the C runtime read it back: quoted
// when it is empty or holds a space, a tab or a quote; inside quotes, each
// quote and the backslashes before it (and before the closing quote) doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
    } else {
      line.append(backslashes, L'\\');
      line += arg[i];
    }
  }
  line += L'"';
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towupper(x) == std::towupper(y);
         });
}

// This process's environment as changed by `options`, as a block of
// "NAME=value" entries (names compare without case, as Windows does).
std::vector<wchar_t> environment_block(const SpawnOptions& options) {
  std::vector<std::wstring> entries;
  auto dropped = [&](std::wstring_view name) {
    for (const auto& [set, value] : options.set_env)
      if (same_name(name, windows::wide(set))) return true;
    for (const auto& unset : options.unset_env)
      if (same_name(name, windows::wide(unset))) return true;
    return false;
  };
  if (options.inherit_env) {
    if (LPWCH block = ::GetEnvironmentStringsW()) {
      for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
        std::wstring_view entry = e;
        // Entries such as "=C:=C:\dir" (a drive's directory) start with '='.
        const auto eq = entry.find(L'=', 1);
        if (!dropped(entry.substr(0, eq))) entries.emplace_back(entry);
      }
      ::FreeEnvironmentStringsW(block);
    }
  }
  for (const auto& [name, value] : options.set_env) entries.push_back(windows::wide(name + "=" + value));
  std::vector<wchar_t> out;
  for (const auto& e : entries) {
    out.insert(out.end(), e.begin(), e.end());
    out.push_back(L'\0');
  }
  if (entries.empty()) out.push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

// `program` itself when it names a path, else the first PATH directory that
// has it (as given, then with ".exe"). Unlike CreateProcessW's own search,
// neither this program's folder nor the current one is looked in.
std::wstring resolve_program(const std::string& program) {
  const std::wstring name = windows::wide(program);
  if (name.find_first_of(L"/\\:") != std::wstring::npos) return name;
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
  path.resize(n < path.size() ? n : 0);
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(L';', start), path.size());
    const std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    for (const wchar_t* suffix : {L"", L".exe"}) {
      const std::wstring candidate = dir + L"\\" + name + suffix;
      const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
    }
  }
  return name;
}

// The two ends of one standard stream: the child's (inheritable) and, for a
// pipe, ours (not inheritable).
struct StreamEnds {
  Handle child;
  Handle ours;
};

// A pipe the child writes to. Ours is a named pipe opened for overlapped
// reads, so that read_output can wait on both output pipes with a deadline
// (an anonymous pipe cannot be read that way); its name is used once,
// locally, and cannot be taken over by an instance made before ours.
Result<StreamEnds> output_pipe() {
  static std::atomic<unsigned> made{0};
  const std::wstring name = L"\\\\.\\pipe\\kiv-child-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(made.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  StreamEnds ends;
  ends.ours = Handle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
  if (!ends.ours) return windows::last_error();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ends.child = Handle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!ends.child) return windows::last_error();
  return ends;
}

// A pipe the child reads from; we write to it with plain blocking writes.
Result<StreamEnds> input_pipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, &inheritable, 0)) return windows::last_error();
  StreamEnds ends{Handle(read), Handle(write)};
  if (!::SetHandleInformation(ends.ours.h, HANDLE_FLAG_INHERIT, 0)) return windows::last_error();
  return ends;
}

Result<StreamEnds> child_stream(ChildStream how, DWORD which) {
  if (how == ChildStream::pipe) return which == STD_INPUT_HANDLE ? input_pipe() : output_pipe();
  if (how == ChildStream::inherit) {
    HANDLE own = ::GetStdHandle(which);
    if (!own || own == INVALID_HANDLE_VALUE) return StreamEnds{};
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
      return windows::last_error();
    return StreamEnds{Handle(copy), {}};
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const DWORD access = which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE;
  Handle null(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null) return windows::last_error();
  return StreamEnds{std::move(null), {}};
}

// A job that ends everything in it at once; with `with_us`, also when its
// last handle closes.
Result<Handle> make_job(bool with_us) {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return windows::last_error();
  if (with_us) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return windows::last_error();
  }
  return job;
}

}  // namespace

Result<ChildProcess> spawn_child(const std::string& program, const SpawnOptions& options) {
  const bool own_group = options.own_group || options.ends_with_this_process;
  const std::wstring application = resolve_program(program);
  std::wstring line;
  append_quoted(line, windows::wide(program));
  for (const auto& arg : options.args) {
    line += L' ';
    append_quoted(line, windows::wide(arg));
  }
  const bool own_env = !options.inherit_env || !options.set_env.empty() || !options.unset_env.empty();
  std::vector<wchar_t> env = own_env ? environment_block(options) : std::vector<wchar_t>{};

  std::array<StreamEnds, 3> streams;
  const std::array<std::pair<ChildStream, DWORD>, 3> wanted{{
      {options.in, STD_INPUT_HANDLE}, {options.out, STD_OUTPUT_HANDLE}, {options.err, STD_ERROR_HANDLE}}};
  for (std::size_t i = 0; i < 3; ++i) {
    KIV_TRY(streams[i], child_stream(wanted[i].first, wanted[i].second));
  }

  // Only the standard handles go to the child: a long-lived child (a
  // browser) holding a copy of one of our sockets would keep it open after
  // we have closed it.
  std::vector<HANDLE> inherited;
  for (auto& s : streams)
    if (s.child && std::find(inherited.begin(), inherited.end(), s.child.h) == inherited.end())
      inherited.push_back(s.child.h);
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::uint8_t> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return windows::last_error();
  struct Attributes {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Attributes() { ::DeleteProcThreadAttributeList(list); }
  } owned{attributes};
  if (!inherited.empty() && !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                         inherited.data(), inherited.size() * sizeof(HANDLE),
                                                         nullptr, nullptr))
    return windows::last_error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams[0].child.h;
  startup.StartupInfo.hStdOutput = streams[1].child.h;
  startup.StartupInfo.hStdError = streams[2].child.h;
  startup.lpAttributeList = attributes;

  Handle job;
  if (own_group) {
    KIV_TRY(job, make_job(options.ends_with_this_process));
  }
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (own_group) flags |= CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
  const std::wstring cwd = options.cwd.wstring();
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, !inherited.empty(), flags,
                        own_env ? env.data() : nullptr, cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo,
                        &started))
    return windows::last_error();
  Handle process(started.hProcess);
  Handle thread(started.hThread);
  // Wine starts a program that is not a Windows one (a Linux program by its
  // Z:\ path) at once and hands back no handle: it could be neither waited
  // for, nor stopped, nor kept in the job.
  if (!process) return make_error("started without a handle to its process (not a Windows program?)");
  if (own_group) {
    // Into the job before it runs a single instruction.
    if (!::AssignProcessToJobObject(job.h, process.h)) {
      const Error failed = windows::last_error();
      ::TerminateProcess(process.h, 1);
      return failed;
    }
    if (::ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
      const Error failed = windows::last_error();
      ::TerminateJobObject(job.h, 1);
      return failed;
    }
  }
  ChildProcess child;
  child.pid = static_cast<Pid>(started.dwProcessId);
  child.process = process.release();
  child.job = job.release();
  child.own_group = own_group;
  // Our ends only: the child's copies close here, so that our reads see the
  // end of a stream once the child (and whatever inherited it) has closed it.
  child.in = streams[0].ours.release();
  child.out = streams[1].ours.release();
  child.err = streams[2].ours.release();
  return child;
}

}  // namespace kiv
