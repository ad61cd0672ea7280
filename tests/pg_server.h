// A PostgreSQL server of the test's own: a new cluster in a temporary folder, reached only
// through a Unix socket in that folder (no TCP port), started with pg_ctl and stopped and
// removed at the end. The server binaries are looked for in QUORVEL_PG_BINDIR, then in
// /usr/lib/postgresql/*/bin (the newest); without them the test fails, it is not skipped.
// initdb refuses to run as root, so as root the cluster belongs to nobody (65534) and
// every server program runs as that user.
//
// Spawn runs a program in the background (a follower node, a writer) with its output in
// files, for the tests that drive several processes at once.
#ifndef QUORVEL_TESTS_PG_SERVER_H
#define QUORVEL_TESTS_PG_SERVER_H

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pg_server {

inline bool IsDirectoryWith(const std::string& folder, const char* program) {
    struct stat info;
    return stat((folder + "/" + program).c_str(), &info) == 0 && (info.st_mode & S_IXUSR);
}

// The folder of initdb and pg_ctl, or "" when there is none.
inline std::string FindBinaries() {
    if (const char* given = std::getenv("QUORVEL_PG_BINDIR")) {
        return IsDirectoryWith(given, "initdb") ? given : "";
    }
    std::vector<std::string> found;
    if (DIR* dir = opendir("/usr/lib/postgresql")) {
        while (dirent* entry = readdir(dir)) {
            const std::string bin = std::string("/usr/lib/postgresql/") + entry->d_name + "/bin";
            if (entry->d_name[0] != '.' && IsDirectoryWith(bin, "initdb") &&
                IsDirectoryWith(bin, "pg_ctl")) {
                found.push_back(bin);
            }
        }
        closedir(dir);
    }
    // The newest version: the longest number sorts last among numbers of one length.
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return found.empty() ? "" : found.back();
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program running in the background, its standard output and error in files.
struct Process {
    pid_t pid = -1;
    std::string out_path, err_path;
    std::string Out() const { return ReadFile(out_path); }
    std::string Err() const { return ReadFile(err_path); }
    bool Running() const { return pid > 0 && kill(pid, 0) == 0; }
    // Sends the signal and waits for the end; the exit status, or -signal when killed.
    int Stop(int signal = SIGTERM) {
        if (pid <= 0) return -1000;
        kill(pid, signal);
        return Wait();
    }
    int Wait() {
        int status = 0;
        const pid_t got = waitpid(pid, &status, 0);
        pid = -1;
        if (got < 0) return -1000;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
};

// Starts program with args, standard input from in_path ("" for /dev/null); as_user >= 0
// runs it as that user (and group) when the test runs as root.
inline Process Spawn(const std::vector<std::string>& command, const std::string& out_path,
                     const std::string& err_path, const std::string& in_path = "",
                     int as_user = -1) {
    std::vector<std::string> copies = command;
    std::vector<char*> argv;
    for (std::string& arg : copies) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    Process process;
    process.out_path = out_path;
    process.err_path = err_path;
    process.pid = fork();
    if (process.pid == 0) {
        const int in = open(in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(120);
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(121);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        if (as_user >= 0 && geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(as_user) != 0 || setuid(as_user) != 0)
                _exit(122);
        }
        execv(argv[0], argv.data());
        _exit(123);
    }
    return process;
}

class Server {
  public:
    // Makes and starts the cluster; throws std::runtime_error with the reason (and the
    // server's log) when it cannot.
    Server() {
        bin_ = FindBinaries();
        if (bin_.empty()) {
            throw std::runtime_error(
                "the PostgreSQL server programs (initdb, pg_ctl) are not installed: install "
                "postgresql-15 (scripts/setup.sh does) or set QUORVEL_PG_BINDIR");
        }
        // A short path: the socket's full name must fit in 107 bytes.
        char pattern[] = "/tmp/quorvel-pg-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
        folder_ = pattern;
        if (geteuid() == 0) {
            user_ = 65534;
            if (chown(folder_.c_str(), user_, user_) != 0) {
                throw std::runtime_error("cannot give " + folder_ + " to user 65534");
            }
        }
        chmod(folder_.c_str(), 0755);
        Run({bin_ + "/initdb", "-D", folder_ + "/data", "-U", "quorvel", "--auth=trust",
             "--locale=C", "-E", "UTF8", "--no-sync", "--no-instructions"},
            "initdb");
        Start();
    }
    ~Server() {
        Run({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-m", "immediate", "-w", "stop"}, "stop",
            false);
        if (!folder_.empty()) std::system(("rm -rf '" + folder_ + "'").c_str());
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The URI of a database of the server (the cluster has postgres; see CreateDatabase).
    std::string Uri(const std::string& database = "postgres") const {
        return "postgresql:///" + database + "?host=" + folder_ + "&user=quorvel";
    }
    const std::string& Folder() const { return folder_; }

    void Start() {
        Run({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-l", folder_ + "/server.log", "-w", "-t",
             "60", "-o", Options(), "start"},
            "start");
    }
    void Stop() {
        Run({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-m", "fast", "-w", "stop"}, "stop");
    }
    // As after a crash: the server is killed without a shutdown and starts again with
    // recovery from its log.
    void RestartImmediately() {
        Run({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-l", folder_ + "/server.log", "-m",
             "immediate", "-w", "-t", "60", "-o", Options(), "restart"},
            "restart");
    }
    // Makes a database (from template0, or a copy of another database).
    void CreateDatabase(const std::string& name, const std::string& copy_of = "") {
        Run({bin_ + "/createdb", "-h", folder_, "-U", "quorvel", "-T",
             copy_of.empty() ? "template0" : copy_of, name},
            "createdb " + name);
    }

  private:
    std::string Options() const {
        // fsync only matters when the machine fails; a killed server keeps what it wrote.
        return "-c listen_addresses='' -k " + folder_ +
               " -c fsync=off -c shared_buffers=16MB -c max_connections=60";
    }

    void Run(const std::vector<std::string>& command, const std::string& what, bool check = true) {
        Process process =
            Spawn(command, folder_ + "/" + "tool.out", folder_ + "/tool.err", "", user_);
        const int status = process.Wait();
        if (check && status != 0) {
            throw std::runtime_error(
                "PostgreSQL " + what + " failed (status " + std::to_string(status) +
                "): " + ReadFile(folder_ + "/tool.err") + ReadFile(folder_ + "/tool.out") +
                ReadFile(folder_ + "/server.log"));
        }
    }

    std::string bin_;
    std::string folder_;
    int user_ = -1;
};

}  // namespace pg_server

#endif
