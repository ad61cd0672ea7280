// follow: keeps the index file of a search node in step with a catalogue in PostgreSQL.
#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

#include "catalogue/follower.h"
#include "quorvel/catalogue_target.h"
#include "quorvel/commands.h"

namespace cli {

namespace {

const char kSynopsis[] =
    "  quorvel follow [--poll S] [--once|--status] CATALOGUE INDEX\n"
    "                                            keep a node's index in step with a catalogue\n";

const char kHelp[] =
    "follow: keeps INDEX, the index file of a search node (made when missing), in step\n"
    "with CATALOGUE, a postgresql:// or postgres:// URI; what it leaves out comes from\n"
    "the PG* variables, the service file and the password file. The catalogue's changes\n"
    "are applied in order, the references keeping the catalogue's ids; the last change\n"
    "applied is recorded in the same transaction, so a follower started again goes on\n"
    "from there. It wakes when a writer commits and reads the catalogue every S seconds\n"
    "(default 1) as well, and runs until SIGTERM or SIGINT, printing after each round\n"
    "applied {\"catalogue\":ID,\"applied\":N,\"head\":N,\"behind\":N,\"seconds_behind\":S,\n"
    "\"connected\":B}: the last change applied and the catalogue's last, the changes and\n"
    "seconds the node is behind. A catalogue it cannot reach is tried again. --once\n"
    "applies what the catalogue holds and stops; --status prints how far behind INDEX\n"
    "is and changes nothing. Queries go to INDEX (quorvel query INDEX ...).\n";

std::atomic<catalogue::Follower*> running{nullptr};

extern "C" void StopFollowing(int) {
    if (catalogue::Follower* follower = running.load()) follower->Stop();
}

// SIGTERM and SIGINT stop the follower while it runs; the old handlers come back after.
class StopOnSignals {
  public:
    explicit StopOnSignals(catalogue::Follower& follower) {
        running.store(&follower);
        struct sigaction action = {};
        action.sa_handler = StopFollowing;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, &old_term_);
        sigaction(SIGINT, &action, &old_int_);
    }
    ~StopOnSignals() {
        sigaction(SIGTERM, &old_term_, nullptr);
        sigaction(SIGINT, &old_int_, nullptr);
        running.store(nullptr);
    }

  private:
    struct sigaction old_term_ = {}, old_int_ = {};
};

int Follow(const std::vector<std::string>& args, std::istream&, std::ostream& out,
           std::ostream& err) {
    catalogue::Follower::Options options;
    bool once = false, status_only = false;
    size_t a = 0;
    for (; a < args.size() && args[a].size() > 2 && args[a].compare(0, 2, "--") == 0; ++a) {
        double value;
        if (args[a] == "--poll" && a + 1 < args.size() && ParseCount(args[a + 1].c_str(), value) &&
            value > 0) {
            options.poll_seconds = value;
            ++a;
        } else if (args[a] == "--once") {
            once = true;
        } else if (args[a] == "--status") {
            status_only = true;
        } else {
            return Usage(err, "bad option " + args[a]);
        }
    }
    if (once && status_only) return Usage(err, "follow takes --once or --status, not both");
    if (args.size() - a != 2) return Usage(err, "follow needs a catalogue and an index");
    const std::string target = args[a], path = args[a + 1];
    if (!IsCatalogue(target)) {
        return Usage(err,
                     "follow needs a catalogue (postgresql://...), not " + ShownTarget(target));
    }
    if (!once && !status_only) {
        options.on_round = [&out](const catalogue::FollowStatus& status, int64_t, int64_t) {
            out << catalogue::StatusJson(status) << "\n";
            out.flush();
        };
    }
    options.on_problem = [&err](const std::string& message) {
        err << "quorvel: " << message << "; trying again\n";
        err.flush();
    };
    try {
        catalogue::Follower follower(target, path, options);
        if (status_only || once) {
            out << catalogue::StatusJson(status_only ? follower.Check() : follower.CatchUp())
                << "\n";
            return kQuorvelOk;
        }
        StopOnSignals signals(follower);
        follower.Run();
        return kQuorvelOk;
    } catch (const match::IndexError& error) {
        err << "quorvel: " << error.what() << "\n";
        return kQuorvelIndexProblem;
    }
}

}  // namespace

extern const Command kFollow = {"follow", kSynopsis, kHelp, Follow};

}  // namespace cli
