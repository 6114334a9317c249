// The remote kernel store through the whole command: against a real nginx with WebDAV PUT,
// started by each test on the loopback address with a configuration of its own, and against a
// fault-injecting server of the tests' own (remote_fault_server.py) for what a real server does
// only on a bad day. Every store URL carries credentials, and no stream of any build may show them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/testing/process.hpp"

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::write_file;
using Clock = std::chrono::steady_clock;

// The SDK that the fixture's wrapper scripts pass their calls on to. The statistics test also uses
// it directly, for the builds of variant 3.
const fs::path bundled_sdk = BRELVANE_SDK;
// The password in each store URL. build() searches both streams for it, so it must be a string
// that no ordinary output contains.
const std::string secret = "s3cret-Token";

// A program running beside the test, with its streams in `log`; ended and waited for when
// destroyed, and killed by the system should the test process die first.
class Background {
 public:
  // The argument array is complete before the fork, so the child only makes plain system calls.
  // That matters in a process with threads, where another thread may hold the allocator's lock at
  // the moment of the fork. The pointers reach into `argv`, which outlives the exec, and execv
  // wants a null pointer at the end.
  Background(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    // execv returns only when it fails. The child then leaves with _exit, which runs none of the
    // exit handlers copied from the test process, and the parent sees a program that has ended.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Both streams share this one open file. Appending keeps what an earlier program wrote to
      // the same log, as when Nginx starts several attempts that all write nginx.out.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Background() {
    // After a failed fork pid_ is -1, and kill(-1, ...) would signal every process the user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and wait for the same child a second time. Declaring these also rules out
  // moves, so the owners build the object in place with optional::emplace.
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // With WNOHANG, waitpid gives 0 while the child lives. Once it has ended, the first call reaps
  // it and gives its ID, and later calls give -1, so the answer stays false.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A port of the loopback address on which nothing listens (at the time of asking).
int unused_port() {
  // The address is zeroed, so the port asked for is 0 and the kernel picks a free one, which
  // getsockname reads back. The socket never listens or connects, so the port can be bound again
  // as soon as it is closed.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the size of the buffer and overwrites it with the size of the
  // address.
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// True when something completes a TCP connection on the loopback port. It sends no request before
// closing, so the probe adds no GET or PUT to the access log that tests count.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Waits up to ten seconds for `ready`, as long as `server` runs.
bool wait_until(const Background& server, const std::function<bool()>& ready) {
  // Readiness is asked before the server's state, and at least once. A server that has died ends
  // the wait early, so that Nginx can go on to another port without sitting out the ten seconds.
  // The steady clock keeps the limit right when the system time is changed.
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    if (ready()) return true;
    if (!server.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Counts the lines that begin with `start`; an empty `start` counts them all. A last line without
// a newline counts too, and a final newline adds no empty line: both "a\nb" and "a\nb\n" give 2.
// In the first, find returns npos for the second line, min turns it into 3, and `at` becomes 4,
// which ends the loop.
std::size_t count_lines(const std::string& text, std::string_view start) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    if (std::string_view(text).substr(at, end - at).starts_with(start)) ++count;
    at = end + 1;
  }
  return count;
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". `what` is expected not to be empty.
std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

void replace_all(std::string& text, std::string_view what, const std::string& with) {
  // The search goes on behind the inserted text, so a replacement that itself contains `what` is
  // not replaced again and cannot keep the loop running for ever.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// nginx on 127.0.0.1 serving <prefix>/www, whose /kernels/ takes PUT (WebDAV), all its files and
// logs in `prefix`; with `tls`, over HTTPS with a self-signed certificate that no one trusts.
class Nginx {
 public:
  // A failure does not throw for a server that would not start: server_ stays empty and started()
  // is false, which each test asserts before it uses the URL.
  explicit Nginx(const fs::path& prefix, bool tls = false) : prefix_(prefix), tls_(tls) {
    fs::create_directories(prefix_ / "www" / "kernels");
    // With -nodes the key is stored without a passphrase, so nginx can read it unattended. The
    // files must exist before nginx starts, because the configuration names them.
    if (tls_ && run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                             "/CN=127.0.0.1", "-days", "1", "-keyout", (prefix_ / "key.pem").string(), "-out",
                             (prefix_ / "certificate.pem").string()})
                        .status != 0) {
      return;
    }
    // The port is free when asked for, but a test running beside this one may take it before
    // nginx binds it, and then answers on it. nginx writes its process ID only once it has bound
    // its port, so the server is ours when the ID is.
    const fs::path pid_file = prefix_ / "nginx.pid";
    // Each attempt takes a new port and therefore writes the configuration anew. The loop ends
    // with the first server that proves to be ours, or with server_ empty after five.
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      port_ = unused_port();
      fs::remove(pid_file);
      write_file(prefix_ / "nginx.conf", configuration());
      server_.emplace(
          std::vector<std::string>{BRELVANE_NGINX, "-p", prefix_.string(), "-c", (prefix_ / "nginx.conf").string(),
                                   "-e", (prefix_ / "error.log").string()},
          prefix_ / "nginx.out");
      // execv keeps the process ID, and the configuration turns off both the daemon and the master
      // process, so the ID nginx writes is that of the child forked here.
      const std::string ours = std::to_string(server_->pid());
      const auto bound = [&] {
        // The newline makes the whole number match: without it, an ID of 123 would also accept a
        // file that says 1234. The connection is tried last, when the port is known to be held by
        // this process.
        return fs::exists(pid_file) && read_file(pid_file).starts_with(ours + "\n") && accepts(port_);
      };
      // The reset kills and reaps the failed server before the next attempt starts, and leaves
      // server_ empty so that the loop goes on.
      if (!wait_until(*server_, bound)) server_.reset();
    }
  }

  bool started() const { return server_.has_value(); }
  // The address as a build gets it, with user name and password. shown_url() is the same address
  // without them, the form in which messages are expected to name the store.
  std::string url() const {
    return scheme() + "builder:" + secret + "@127.0.0.1:" + std::to_string(port_) + "/kernels";
  }
  std::string shown_url() const { return scheme() + "127.0.0.1:" + std::to_string(port_) + "/kernels"; }
  // An absent log reads as empty, so a test can compare it with "" or count requests in it without
  // asking first whether nginx has made the file.
  std::string access_log() const { return fs::exists(prefix_ / "access.log") ? read_file(prefix_ / "access.log") : ""; }
  fs::path objects() const { return prefix_ / "www" / "kernels"; }
  std::string diagnostics() const { return read_file(prefix_ / "error.log"); }

 private:
  std::string scheme() const { return tls_ ? "https://" : "http://"; }

  // Fills in a template with three placeholders. All paths lie below the prefix, so servers of
  // tests running side by side share no files, and nginx needs no write access to the system's
  // directories.
  std::string configuration() const {
    std::string text = R"(daemon off;
master_process off;
pid PREFIX/nginx.pid;
error_log PREFIX/error.log;
events { worker_connections 256; }
http {
  access_log PREFIX/access.log;
  client_body_temp_path PREFIX/body;
  proxy_temp_path PREFIX/proxy;
  fastcgi_temp_path PREFIX/fastcgi;
  uwsgi_temp_path PREFIX/uwsgi;
  scgi_temp_path PREFIX/scgi;
  client_max_body_size 64m;
  server {
    listen 127.0.0.1:PORTTLS;
    root PREFIX/www;
    location /kernels/ {
      dav_methods PUT;
      create_full_put_path on;
    }
  }
}
)";
    // TLS has to go first, because its text brings in further PREFIX marks, and PREFIX last,
    // because a directory's name might contain one of the other words. With port 8080 and no TLS,
    // "PORTTLS;" becomes "8080;". With TLS it becomes "8080 ssl;" and the two certificate lines,
    // the last of which is closed by the template's own semicolon.
    replace_all(
        text, "TLS",
        tls_ ? " ssl;\n    ssl_certificate PREFIX/certificate.pem;\n    ssl_certificate_key PREFIX/key.pem" : "");
    replace_all(text, "PORT", std::to_string(port_));
    replace_all(text, "PREFIX", prefix_.string());
    return text;
  }

  fs::path prefix_;
  bool tls_;
  int port_ = 0;
  std::optional<Background> server_;
};

// The fault-injecting server in one `mode`, serving `object`.
class FaultServer {
 public:
  // Starts the server and waits for its port file, from which the port is read. If the file does
  // not appear in time or the server ends first, port_ stays 0, which the test checks. The mode is
  // part of each file name, so servers of several modes can share one directory.
  FaultServer(const fs::path& directory, const std::string& mode, const fs::path& object)
      : port_file_(directory / ("port-" + mode)), log_(directory / ("requests-" + mode)) {
    server_.emplace(
        std::vector<std::string>{BRELVANE_PYTHON3, BRELVANE_FAULT_SERVER, "--mode", mode, "--object", object.string(),
                                 "--port-file", port_file_.string(), "--log", log_.string()},
        directory / ("server-" + mode + ".out"));
    if (wait_until(*server_, [this] { return fs::exists(port_file_); })) port_ = std::stoi(read_file(port_file_));
  }

  int port() const { return port_; }
  std::string requests() const { return fs::exists(log_) ? read_file(log_) : ""; }

 private:
  fs::path port_file_;
  fs::path log_;
  std::optional<Background> server_;
  int port_ = 0;
};

// Gives each test a temporary directory with an SDK, a log of program runs and the cache roots. A
// "machine" is no more than a cache root of its own: builds with different names share nothing
// locally, and can pass a kernel on only through the store.
class RemoteCache : public ::testing::Test {
 protected:
  RemoteCache() {
    // One SDK for every "machine", so that all compute the same keys: each program logs its run,
    // and fails when the machine says it has no SDK.
    fs::create_directories(sdk() / "bin");
    for (const char* program : {"popc", "pop-objdump"}) {
      // The script logs its name before it looks at NO_SDK_HERE, so a run that is then made to
      // fail is counted as well. Otherwise it becomes the real program through exec, with its
      // arguments unchanged and its exit status passed on.
      write_file(sdk() / "bin" / program, "#!/bin/sh\necho " + std::string(program) + " >> '" +
                                              programs_log().string() + "'\n[ -z \"$NO_SDK_HERE\" ] || exit 1\nexec '" +
                                              (bundled_sdk / "bin" / program).string() + "' \"$@\"\n");
      // The script must be executable. Only its owner gets any rights, which is why a build run as
      // another user cannot use this SDK.
      fs::permissions(sdk() / "bin" / program, fs::perms::owner_all);
    }
  }

  void SetUp() override {
    // A skip in SetUp keeps the body of the test from running, so no test has to look for nginx
    // itself.
    if (!fs::exists(BRELVANE_NGINX)) GTEST_SKIP() << "nginx is not installed (scripts/install-deps installs it)";
  }

  fs::path sdk() const { return dir.path() / "sdk"; }
  fs::path programs_log() const { return dir.path() / "programs.log"; }
  fs::path root(const std::string& machine) const { return dir.path() / ("cache-" + machine); }

  // A build on `machine` (its own local cache root) against the store `url` (none when empty).
  ProcessResult build(const std::string& machine, const std::string& url, const fs::path& output,
                      std::map<std::string, std::optional<std::string>> environment = {},
                      std::vector<std::string> extra = {}) const {
    ProcessOptions options;
    // The caller's settings go in first, and try_emplace adds only what is missing. A test that
    // passes IPU_KERNEL_CACHE_REMOTE_TIMEOUT as "1" keeps it, while one that does not gets the
    // variable without a value from the list below.
    options.environment = std::move(environment);
    options.environment.try_emplace("IPU_KERNEL_CACHE", root(machine).string());
    options.environment.try_emplace("TMPDIR", dir.path().string());
    options.environment.try_emplace("IPU_KERNEL_CACHE_REMOTE", url.empty() ? std::nullopt : std::optional(url));
    // Settings from the tester's own shell must not leak in: a proxy would take requests meant for
    // the loopback address elsewhere, and a timeout or read-only mode would change the outcomes
    // the tests expect.
    for (const char* variable : {"IPU_KERNEL_CACHE_REMOTE_READ_ONLY", "IPU_KERNEL_CACHE_REMOTE_TIMEOUT",
                                 "IPU_KERNEL_CACHE_REMOTE_CONNECT_TIMEOUT", "http_proxy", "HTTP_PROXY", "https_proxy",
                                 "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      options.environment.try_emplace(variable, std::nullopt);
    }
    std::vector<std::string> argv{BRELVANE_EXE, "--sdk", sdk().string(), "--tiles", "64"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(output.string());
    ProcessResult result = run_process(argv, options);
    // Checked for each build made here, whether or not it succeeded. These are EXPECTs because
    // ASSERT returns from the function without a value, which one that returns a result cannot do.
    EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(secret), std::string::npos) << result.err;
    return result;
  }

  // The one entry of a machine's local cache: its file names and its kernel.o.
  std::pair<std::vector<std::string>, std::string> entry(const std::string& machine) const {
    std::vector<fs::path> entries = testing::cache_entries(root(machine));
    EXPECT_EQ(entries.size(), 1U) << machine;
    // Stops here by hand, since ASSERT cannot be used in a function that returns a value; front()
    // on an empty list would be undefined.
    if (entries.size() != 1) return {};
    std::vector<std::string> names;
    for (const auto& file : fs::directory_iterator(entries.front())) names.push_back(file.path().filename().string());
    // The order of a directory's entries is unspecified, so the names are sorted to make them
    // comparable between machines and with three_files.
    std::sort(names.begin(), names.end());
    const fs::path object = entries.front() / "kernel.o";
    return {names, fs::exists(object) ? read_file(object) : ""};
  }

  // One line is logged per run, and the empty prefix counts every line. Without a log no program
  // has run yet.
  std::size_t programs_run() const {
    return fs::exists(programs_log()) ? count_lines(read_file(programs_log()), "") : 0;
  }

  TempDir dir;
};

// In sorted order, as entry() returns the names.
const std::vector<std::string> three_files = {"kernel.gp", "kernel.json", "kernel.o"};

TEST_F(RemoteCache, ASecondMachineTakesTheFirstOnesEntryAndRunsNoSdkProgram) {
  Nginx nginx(dir.path() / "nginx");
  ASSERT_TRUE(nginx.started()) << nginx.diagnostics();

  ProcessResult first = build("a", nginx.url(), dir.path() / "a.ipuexe", {}, {"-v"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("remote=miss"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("remote=stored"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("url=" + nginx.shown_url()), std::string::npos) << first.err;
  EXPECT_EQ(count_lines(first.err, "warning:"), 0U) << first.err;
  std::vector<fs::path> objects(fs::directory_iterator(nginx.objects()), fs::directory_iterator{});
  ASSERT_EQ(objects.size(), 1U);
  EXPECT_TRUE(objects.front().filename().string().ends_with(".kernel-entry")) << objects.front();
  const std::size_t programs = programs_run();
  // One cold compile runs the wrapped programs three times in all. The number is also the baseline
  // that the second machine's build must leave unchanged.
  EXPECT_EQ(programs, 3U);

  // NO_SDK_HERE makes each SDK program fail, so a build that succeeds did without their results.
  // The count compared below also catches a run whose failure the build would have tolerated.
  ProcessResult second = build("b", nginx.url(), dir.path() / "b.ipuexe", {{"NO_SDK_HERE", "1"}}, {"-v"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("remote=hit"), std::string::npos) << second.err;
  EXPECT_EQ(count_lines(second.err, "INFO compiling kernel"), 0U) << "no compile happened: " << second.err;
  EXPECT_EQ(count_lines(second.err, "warning:"), 0U) << second.err;
  EXPECT_EQ(programs_run(), programs) << "the second machine ran an SDK program";
  // Compared inside EXPECT_TRUE so that a mismatch does not print two binary packages into the
  // test's output.
  EXPECT_TRUE(read_file(dir.path() / "b.ipuexe") == read_file(dir.path() / "a.ipuexe"));
  EXPECT_EQ(entry("b"), entry("a"));
  EXPECT_EQ(entry("b").first, three_files);

  // A local hit asks the store nothing.
  const std::string requests = nginx.access_log();
  // The two GETs are the first machine's miss and the second one's hit; the only PUT is the first
  // machine storing what it compiled.
  EXPECT_EQ(count_of(requests, "\"GET "), 2U) << requests;
  EXPECT_EQ(count_of(requests, "\"PUT "), 1U) << requests;
  ProcessResult again = build("b", nginx.url(), dir.path() / "again.ipuexe", {{"NO_SDK_HERE", "1"}});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(nginx.access_log(), requests);
}

// A runtime of its own for each `variant`: the bundled one with one more store per variant.
fs::path runtime_variant(const fs::path& directory, int variant) {
  return testing::write_runtime_variant(BRELVANE_RUNTIME, directory, variant);
}

TEST_F(RemoteCache, StatisticsCountEachKindOfBuildExactly) {
  // Changing the user with setpriv for one of the steps needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "another user's entry needs root to make";
  Nginx nginx(dir.path() / "nginx");
  ASSERT_TRUE(nginx.started()) << nginx.diagnostics();
  // A team's root, which every user may write: another user's entry there is not used.
  const fs::path team = root("team");
  fs::create_directories(team);
  ::chmod(team.c_str(), 01777);
  ::chmod(dir.path().c_str(), 0755);
  // The build that runs as user 65534 puts its package and temporary files here, so the directory
  // must be open to everyone and its parent passable. The modes are set with chmod because the
  // umask limits those of create_directories.
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  ::chmod(tmp.c_str(), 01777);
  const auto source = [&](int variant) { return runtime_variant(dir.path(), variant).string(); };
  // The one entry there is when an entry is damaged.
  const auto kernel_object = [&] { return testing::cache_entries(team).at(0) / "kernel.o"; };
  struct Step {
    const char* name;
    // Run just before the step's build and not when the list is made: the entry to be damaged
    // exists only after the first step.
    std::function<void()> before;
    std::string url;
    int variant;
    bool as_nobody;  // the SDK every user may run, for both builds of variant 3
  };
  // The order matters, since each step relies on the entries left by those before it. Compiles
  // come from the first, fourth, fifth, sixth and seventh steps, which makes 5. The first and
  // fifth each add a remote miss and a stored object, the second is the local hit and the third
  // the remote hit.
  const std::vector<Step> steps = {
      {"cold: a remote miss, compiled and stored", [] {}, nginx.url(), 1, false},
      {"warm: a local hit", [] {}, nginx.url(), 1, false},
      {"a damaged entry, fetched from the store", [&] { fs::resize_file(kernel_object(), 10); }, nginx.url(), 1, false},
      {"a damaged entry, compiled", [&] { fs::resize_file(kernel_object(), 10); }, "", 1, false},
      {"another runtime: a remote miss, compiled and stored", [] {}, nginx.url(), 2, false},
      {"another user's entry", [] {}, "", 3, true},
      {"another user's entry used by none but them: a private entry", [] {}, "", 3, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Each build's own package, which no other user's build has to replace.
    const fs::path out = tmp / ("out-" + std::to_string(&step - steps.data()) + ".ipuexe");
    step.before();
    ProcessOptions options;
    // The size limit is cleared as well, because the expected report says "none" and a limit could
    // remove entries that the test counts.
    options.environment = {{"IPU_KERNEL_CACHE", team.string()},
                           {"TMPDIR", tmp.string()},
                           {"IPU_KERNEL_CACHE_REMOTE", step.url.empty() ? std::nullopt : std::optional(step.url)},
                           {"IPU_KERNEL_CACHE_REMOTE_READ_ONLY", std::nullopt},
                           {"IPU_KERNEL_CACHE_MAX_SIZE", std::nullopt}};
    // The wrapper scripts can be run by their owner alone. Both builds of variant 3 take the
    // bundled SDK, so that they agree on the key and the second one meets the other user's entry.
    const fs::path sdk_used = step.variant == 3 ? bundled_sdk : sdk();
    std::vector<std::string> argv = {
        BRELVANE_EXE,         "--sdk",     sdk_used.string(), "--tiles", "64", "--runtime-source",
        source(step.variant), out.string()};
    // setpriv goes in front of the command, drops to user and group 65534 and then runs the rest
    // of the line as its program.
    if (step.as_nobody)
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ProcessResult built = run_process(argv, options);
    ASSERT_EQ(built.status, 0) << built.err;
  }
  // The expected size is added up from the three files of each entry, independently of the program
  // that reports it.
  std::uint64_t bytes = 0;
  for (const fs::path& entry : testing::cache_entries(team)) {
    for (const char* file : {"kernel.gp", "kernel.json", "kernel.o"}) bytes += fs::file_size(entry / file);
  }
  ProcessResult stats = run_process({BRELVANE_CACHE, "--root", team.string(), "stats"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  // Three entries are left, one for each variant; the private one is counted on its own line and
  // not among them. The hit rate takes local and remote hits together: (1 + 1) / 7 is 28.57
  // percent, shown as 28.6%.
  EXPECT_EQ(stats.out, "root            " + team.string() +
                           "\n"
                           "entries         3\n"
                           "size            " +
                           std::to_string(bytes) +
                           " bytes\n"
                           "size limit      none\n"
                           "builds          7\n"
                           "local hits      1\n"
                           "compiles        5\n"
                           "remote hits     1\n"
                           "remote misses   2\n"
                           "stored          2\n"
                           "refused         0\n"
                           "errors          0\n"
                           "private entries 1\n"
                           "hit rate        28.6%\n");
  ProcessResult zeroed = run_process({BRELVANE_CACHE, "--root", team.string(), "zero"});
  EXPECT_EQ(zeroed.out, "statistics zeroed\n");
  // Zeroing clears the counters but leaves the entries, so their number and size are as before.
  // With no builds there is nothing to divide by, and the hit rate is null.
  ProcessResult json = run_process({BRELVANE_CACHE, "--root", team.string(), "stats", "--json"});
  EXPECT_EQ(json.out, "{\n  \"root\": \"" + team.string() +
                          "\",\n  \"entries\": 3,\n  \"bytes\": " + std::to_string(bytes) +
                          ",\n  \"max_size\": null,\n  \"builds\": 0,\n  \"local_hits\": 0,\n  \"compiles\": 0,\n"
                          "  \"remote_hits\": 0,\n  \"remote_misses\": 0,\n  \"stored\": 0,\n  \"refused\": 0,\n"
                          "  \"errors\": 0,\n  \"private_entries\": 0,\n  \"hit_rate\": null\n}\n");
}

TEST_F(RemoteCache, ReadOnlyModeReadsButNeverWrites) {
  Nginx nginx(dir.path() / "nginx");
  ASSERT_TRUE(nginx.started()) << nginx.diagnostics();
  ProcessResult result =
      build("a", nginx.url(), dir.path() / "a.ipuexe", {{"IPU_KERNEL_CACHE_REMOTE_READ_ONLY", "1"}}, {"-v"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("remote=miss"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("remote=stored"), std::string::npos) << result.err;
  const std::string requests = nginx.access_log();
  // The GET shows that the store was asked, so the missing PUT is due to the read-only mode and
  // not to a store left out altogether.
  EXPECT_EQ(count_of(requests, "\"GET "), 1U) << requests;
  EXPECT_EQ(count_of(requests, "\"PUT "), 0U) << requests;
  EXPECT_TRUE(fs::is_empty(nginx.objects()));
}

TEST_F(RemoteCache, AStoreWhoseCertificateIsNotTrustedIsNotUsed) {
  Nginx nginx(dir.path() / "nginx", true);
  ASSERT_TRUE(nginx.started()) << nginx.diagnostics();
  // Built without a store, this package is the standard that the build with the distrusted store
  // must match byte for byte.
  ProcessResult local = build("reference", "", dir.path() / "reference.ipuexe");
  ASSERT_EQ(local.status, 0) << local.err;
  ProcessResult result = build("a", nginx.url(), dir.path() / "a.ipuexe");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(count_lines(result.err, "warning: remote kernel cache " + nginx.shown_url() + ": GET "), 1U) << result.err;
  EXPECT_NE(result.err.find("certificate"), std::string::npos) << result.err;
  // One warning in all, and the line above has matched it to the GET, so the build does not go on
  // to complain about a PUT as well.
  EXPECT_EQ(count_lines(result.err, "warning:"), 1U) << result.err;
  EXPECT_TRUE(read_file(dir.path() / "a.ipuexe") == read_file(dir.path() / "reference.ipuexe"));
  // The certificate is turned down during the TLS handshake, before any HTTP request is sent, so
  // nginx has nothing to log.
  EXPECT_EQ(nginx.access_log(), "") << "a request went through";
  EXPECT_TRUE(fs::is_empty(nginx.objects()));
}

TEST_F(RemoteCache, ParallelColdBuildsOnSeparateMachinesAgree) {
  Nginx nginx(dir.path() / "nginx");
  ASSERT_TRUE(nginx.started()) << nginx.diagnostics();
  ProcessResult local = build("reference", "", dir.path() / "reference.ipuexe");
  ASSERT_EQ(local.status, 0) << local.err;
  const std::string expected = read_file(dir.path() / "reference.ipuexe");

  constexpr std::size_t builds = 20;
  // Sized before the threads start, so each writes to an element of its own and the vector never
  // moves; no lock is needed.
  std::vector<ProcessResult> results(builds);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < builds; ++i) {
    // `i` is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and lives until the joins below.
    threads.emplace_back(
        [&, i] { results[i] = build(std::to_string(i), nginx.url(), dir.path() / (std::to_string(i) + ".ipuexe")); });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < builds; ++i) {
    EXPECT_EQ(results[i].status, 0) << results[i].err;
    // Whether a build hits or misses the store depends on timing, so the test asks only for what
    // must hold either way: no output on stderr, the reference package and the reference entry.
    EXPECT_EQ(results[i].err, "") << i;
    EXPECT_TRUE(read_file(dir.path() / (std::to_string(i) + ".ipuexe")) == expected) << i;
    EXPECT_EQ(entry(std::to_string(i)), entry("reference")) << i;
  }
  std::vector<fs::path> objects(fs::directory_iterator(nginx.objects()), fs::directory_iterator{});
  // All builds have the same key, so however many of them store their result, it ends up under one
  // name.
  EXPECT_EQ(objects.size(), 1U);
}

TEST_F(RemoteCache, WithoutAStoreOrOnALocalHitLibcurlIsNeverLoaded) {
  // LD_DEBUG=files names every shared object the dynamic loader maps, dlopen's too.
  const std::string refused = "http://builder:" + secret + "@127.0.0.1:" + std::to_string(unused_port()) + "/kernels";
  ProcessResult cold = build("a", "", dir.path() / "a.ipuexe", {{"LD_DEBUG", "files"}});
  ASSERT_EQ(cold.status, 0) << cold.err;
  EXPECT_EQ(cold.err.find("libcurl"), std::string::npos);
  // Nor zlib, which only an object with a compressed section needs.
  EXPECT_EQ(cold.err.find("libz.so"), std::string::npos);
  // Machine "a" has its entry from the build before, so this is a local hit although a store is
  // named.
  ProcessResult warm = build("a", refused, dir.path() / "b.ipuexe", {{"LD_DEBUG", "files"}});
  ASSERT_EQ(warm.status, 0) << warm.err;
  EXPECT_EQ(warm.err.find("libcurl"), std::string::npos);
  EXPECT_EQ(warm.err.find("warning:"), std::string::npos);
  // The control: a local miss with a store named loads it.
  ProcessResult miss = build("b", refused, dir.path() / "c.ipuexe", {{"LD_DEBUG", "files"}});
  ASSERT_EQ(miss.status, 0) << miss.err;
  EXPECT_NE(miss.err.find("libcurl"), std::string::npos);
  EXPECT_TRUE(read_file(dir.path() / "a.ipuexe") == read_file(dir.path() / "b.ipuexe"));
  EXPECT_TRUE(read_file(dir.path() / "a.ipuexe") == read_file(dir.path() / "c.ipuexe"));

  // The cache's own program works on the local cache alone, whatever store the environment names.
  ProcessOptions looking;
  looking.environment = {
      {"LD_DEBUG", "files"}, {"IPU_KERNEL_CACHE", root("b").string()}, {"IPU_KERNEL_CACHE_REMOTE", refused}};
  ProcessResult stats = run_process({BRELVANE_CACHE, "stats"}, looking);
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_NE(stats.err.find("libc.so"), std::string::npos) << "the loader reported nothing: " << stats.err;
  EXPECT_EQ(stats.err.find("libcurl"), std::string::npos);
}

// One way for the store to fail and what the build must make of it. `outcome` is what -v reports
// after "remote=": "error" for a request that failed, "refused" for an answer that was not
// accepted as an entry. The mode called "refused" is a refused connection, and its outcome is
// "error".
struct Fault {
  std::string mode;  // of remote_fault_server.py; "refused" has no server at all
  std::string outcome;
  std::string reason;         // in the warning
  bool other_source = false;  // the build asks for another key than the served object's
};

TEST_F(RemoteCache, NoFaultOfTheStoreFailsABuildOrChangesItsPackage) {
  // A good object from a real store, and the local reference builds of both sources.
  Nginx nginx(dir.path() / "nginx");
  ASSERT_TRUE(nginx.started()) << nginx.diagnostics();
  ASSERT_EQ(build("stored", nginx.url(), dir.path() / "stored.ipuexe").status, 0);
  std::vector<fs::path> objects(fs::directory_iterator(nginx.objects()), fs::directory_iterator{});
  ASSERT_EQ(objects.size(), 1U);
  const fs::path object = objects.front();
  const fs::path other_source = dir.path() / "other.S";
  // One more newline at the end is enough to make it a different source with a key of its own.
  write_file(other_source, read_file(BRELVANE_RUNTIME) + "\n");
  // The -v is included because this list replaces the usual arguments in the loop and the outcome
  // is read from the verbose output.
  const std::vector<std::string> other = {"--runtime-source", other_source.string(), "-v"};

  ASSERT_EQ(build("local", "", dir.path() / "local.ipuexe").status, 0);
  ASSERT_EQ(build("local-other", "", dir.path() / "local-other.ipuexe", {}, other).status, 0);

  // For "any-key" the build asks for the changed source's key and is served the object of the
  // original one. It must notice, compile for itself and match "local-other", not "local".
  const std::vector<Fault> faults = {
      {"refused", "error", "Failed to connect"},
      {"get500", "error", "HTTP status 500"},
      {"put500", "error", "PUT "},
      {"short", "error", "GET "},
      {"truncated", "refused", "do not add up"},
      {"flip", "refused", "digest mismatch"},
      {"any-key", "refused", "another key", true},
      {"garbage", "refused", "not a kernel cache entry"},
      {"huge", "refused", "over the limit"},
      {"silent", "error", "timed out"},
      {"slow", "error", "timed out"},
  };
  const std::map<std::string, std::optional<std::string>> limits = {{"IPU_KERNEL_CACHE_REMOTE_CONNECT_TIMEOUT", "1"},
                                                                    {"IPU_KERNEL_CACHE_REMOTE_TIMEOUT", "1"}};
  // Each mode is also the name of a machine, so every build starts with an empty local cache and
  // has to ask the store.
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.mode);
    std::optional<FaultServer> server;
    int port = unused_port();
    if (fault.mode != "refused") {
      server.emplace(dir.path(), fault.mode, object);
      ASSERT_NE(server->port(), 0);
      port = server->port();
    }
    // The address as the warning must show it; `url` below is the same one with the credentials
    // that the build is given.
    const std::string where = "http://127.0.0.1:" + std::to_string(port) + "/kernels";
    const std::string url = "http://builder:" + secret + "@127.0.0.1:" + std::to_string(port) + "/kernels";
    const fs::path output = dir.path() / (fault.mode + ".ipuexe");

    const auto start = Clock::now();
    ProcessResult result =
        build(fault.mode, url, output, limits, fault.other_source ? other : std::vector<std::string>{"-v"});
    const auto took = Clock::now() - start;
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string local = fault.other_source ? "local-other" : "local";
    EXPECT_TRUE(read_file(output) == read_file(dir.path() / (local + ".ipuexe")));
    EXPECT_EQ(count_lines(result.err, "warning: remote kernel cache " + where + ": "), 1U) << result.err;
    EXPECT_EQ(count_lines(result.err, "warning:"), 1U) << result.err;
    EXPECT_NE(result.err.find(fault.reason), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("remote=" + fault.outcome), std::string::npos) << result.err;
    // The local cache must hold the same entry as after a build without a store, so nothing of a
    // rejected object stays behind.
    EXPECT_EQ(entry(fault.mode), entry(local));
    EXPECT_EQ(entry(fault.mode).first, three_files);
    if (fault.reason == "timed out") {
      // The limit, not the server, ended the request: libcurl gave up once the second had passed,
      // long before the server's ten minutes of silence or trickle were over.
      const std::size_t after = result.err.find("timed out after ");
      // Must stop the test here: with npos, the offset computed in the next line would wrap around
      // and point to an unrelated place.
      ASSERT_NE(after, std::string::npos) << result.err;
      // stol stops at the first character that is not a digit, so "timed out after 1001
      // milliseconds" gives 1001. The lower bound is the limit of one second; the upper one leaves
      // ample room for a busy machine.
      const long waited = std::stol(result.err.substr(after + std::string_view("timed out after ").size()));
      EXPECT_GE(waited, 1000) << result.err;
      EXPECT_LT(waited, 60'000) << result.err;
      // This covers the whole build, with the compile that follows the failed request, hence the
      // wider margin.
      EXPECT_LT(took, std::chrono::minutes(5));
    }
  }
}

}  // namespace
}  // namespace brelvane
