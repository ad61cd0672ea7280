// follow: keeps the index file of a search node in step with a catalogue in PostgreSQL.
#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

#include "catalogue/follower.h"
#include "quorvel/catalogue_target.h"
#include "quorvel/commands.h"
#include "quorvel/options.h"

namespace cli {

namespace {

// Checks the command line, then runs a catalogue follower in one of three ways. --status and
// --once make a single call and print the status it returns; otherwise Run goes on until it is
// stopped, and a callback prints the status of each round. The signal handler reaches the follower
// through the global pointer running, which StopOnSignals sets for as long as Run is under way.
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
    "as well (default 1), S from 0.01 to 3600, and runs until SIGTERM or SIGINT,\n"
    "printing after each round applied {\"catalogue\":ID,\"applied\":N,\"head\":N,\n"
    "\"behind\":N,\"seconds_behind\":S,\"connected\":B}: the last change applied and the\n"
    "catalogue's last, the changes and seconds the node is behind. A catalogue it cannot\n"
    "reach is tried again. --once applies what the catalogue holds and stops; --status\n"
    "prints how far behind INDEX is and changes nothing. Queries go to INDEX (quorvel\n"
    "query INDEX ...).\n";

// A signal handler is given no context of its own, so the follower to stop has to be global. It is
// atomic because a signal may arrive between any two steps, and null while there is nothing to
// stop.
std::atomic<catalogue::Follower*> running{nullptr};

extern "C" void StopFollowing(int) {
    if (catalogue::Follower* follower = running.load()) follower->Stop();
}

// SIGTERM and SIGINT stop the follower while it runs; the old handlers come back after.
class StopOnSignals {
  public:
    // The pointer is stored before the handlers go in, so a signal that reaches StopFollowing
    // finds the follower. sa_flags stays 0, without SA_RESTART, so a blocking system call that the
    // signal interrupts can fail with EINTR rather than be resumed.
    explicit StopOnSignals(catalogue::Follower& follower) {
        running.store(&follower);
        struct sigaction action = {};
        action.sa_handler = StopFollowing;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, &old_term_);
        sigaction(SIGINT, &action, &old_int_);
    }
    // The old handlers are back before the pointer is cleared. In the other order, a signal in
    // between would reach StopFollowing, find null and be lost.
    ~StopOnSignals() {
        sigaction(SIGTERM, &old_term_, nullptr);
        sigaction(SIGINT, &old_int_, nullptr);
        running.store(nullptr);
    }

  private:
    struct sigaction old_term_ = {}, old_int_ = {};
};

const std::vector<OptionDef> kOptions = {{"--poll", true}, {"--once", false}, {"--status", false}};

// The catalogue is read at least this often, and at most this often when not notified.
const double kMinPoll = 0.01, kMaxPoll = 3600;

int Follow(const std::vector<std::string>& args, std::istream&, std::ostream& out,
           std::ostream& err) {
    catalogue::Follower::Options options;
    Arguments parsed;
    const std::string problem = SplitArguments(args, kOptions, parsed);
    if (!problem.empty()) return Usage(err, kFollow, problem);
    bool once = false, status_only = false;
    for (const auto& [name, value] : parsed.options) {
        if (name == "--once") {
            once = true;
        } else if (name == "--status") {
            status_only = true;
        } else if (!ParseDecimal(value, kMinPoll, kMaxPoll, options.poll_seconds)) {
            // Only --poll gets this far, being the one option in kOptions that takes a value;
            // 0.005, say, is below kMinPoll.
            return Usage(err, kFollow,
                         BadValue(name, value, "a number of seconds from 0.01 to 3600"));
        }
    }
    if (once && status_only)
        return Usage(err, kFollow, "follow takes --once or --status, not both");
    if (parsed.operands.size() != 2) {
        return Usage(err, kFollow, "follow needs a catalogue and an index");
    }
    const std::string target = parsed.operands[0], path = parsed.operands[1];
    if (!IsCatalogue(target)) {
        return Usage(err, kFollow,
                     "follow needs a catalogue (postgresql://...), not " + ShownTarget(target));
    }
    // --once and --status print the status they get back, so this callback is set for the
    // continuous run alone.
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
        // Declared after follower, signals is destroyed before it, both on return and when Run
        // throws, so no handler is left pointing at a follower that is gone. --once and --status
        // have returned by now and keep the signal handling the process had.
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
