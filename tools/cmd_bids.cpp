// ecat bids: an archive of ECAT files as one BIDS dataset.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "atomic_output.h"
#include "cli.h"
#include "commands.h"
#include "exit_codes.h"
#ifdef ECAT_TOOL_HAVE_NIFTI
#include "bids_plan.h"
#include "nifti_output_gzip.h"
#endif

namespace ecat_tool {

// The exit statuses described in this text come from the returns at the end of run_bids() and from
// the status 2 that usage_error() puts into its ToolError, so a change there needs a change here.
const char bids_help[] =
    "usage: ecat bids SOURCE... -o DATASET [--participants MAP.tsv] [--meta KEY=VALUE]...\n"
    "                 [--meta-file F.json] [--scan-meta TABLE.tsv] [--name NAME]\n"
    "                 [--sourcedata] [--not-labels] [--jobs N] [--dry-run] [--force]\n"
    "                 [--quiet]\n"
    "\n"
    "Makes one BIDS dataset of every ECAT image file found in the SOURCEs (files\n"
    "or folders, walked recursively; ECAT 7 and ECAT 6, also gzip-compressed).\n"
    "Files are known by their content, not their names; other files are listed\n"
    "with the reason they were skipped. Sinogram, attenuation and normalisation\n"
    "files are listed, not converted. The same bytes found twice are one scan.\n"
    "\n"
    "Names:  sub-  a number per patient (01, 02, ... in order of first scan),\n"
    "              kept in DATASET.key.tsv beside the dataset (never inside it)\n"
    "              and read back by later runs, or the user's label (--participants)\n"
    "        ses-  the scan date, 20200131\n"
    "        trc-  the radiopharmaceutical (or the isotope), letters and digits\n"
    "        rec-  acdyn, acstat, nacdyn, nacstat: attenuation corrected or not,\n"
    "              several frames or one\n"
    "        run-  1, 2, ... by scan start when scans would share a name\n"
    "Each scan becomes DATASET/sub-*/ses-*/pet/*_pet.nii.gz with the sidecar that\n"
    "'ecat to-nifti --bids' writes (recon iterations and subsets taken from an\n"
    "annotation such as \"OSEM3D 4i16s\"); beside them dataset_description.json,\n"
    "README, participants.tsv/.json, sessions and scans tables, and QC pages in\n"
    "DATASET/derivatives/ecatio-qc/index.html. No patient name, ID, birth date,\n"
    "physician or operator goes into the dataset.\n"
    "\n"
    "A run converts only what is new or changed since the last one (a source that\n"
    "failed is tried again once it changes); every file appears only when\n"
    "complete, so an interrupted run is finished by the next. A damaged source\n"
    "fails alone. Exit status: 0 all converted (or nothing to do), 3 some failed,\n"
    "1 none converted, 2 a usage fault.\n"
    "\n"
    "  -o, --output DATASET  the dataset folder (made when missing)\n"
    "                        e.g. ecat bids /archive -o /data/bids\n"
    "  --participants MAP    TSV with columns patient_id and participant_id (and\n"
    "                        optionally session_id with scan_date; any further\n"
    "                        columns go to participants.tsv); every patient must\n"
    "                        be in it.  e.g. --participants map.tsv holding\n"
    "                        'patient_id<TAB>participant_id<TAB>group' and\n"
    "                        '12345<TAB>sub-control01<TAB>control'\n"
    "  --meta KEY=VALUE      a sidecar field for every scan (VALUE as JSON when it\n"
    "                        is JSON); repeatable.  e.g. --meta ModeOfAdministration=bolus\n"
    "  --meta-file F.json    the fields of a JSON object for every scan, under any\n"
    "                        --meta.  e.g. --meta-file site.json holding\n"
    "                        {\"AcquisitionMode\": \"list mode\"}\n"
    "  --scan-meta TABLE     TSV of per-scan fields, over --meta: rows matched by a\n"
    "                        column source (the path) or by participant_id,\n"
    "                        session_id and tracer; the other columns are fields.\n"
    "                        e.g. --scan-meta mass.tsv holding\n"
    "                        'participant_id<TAB>tracer<TAB>InjectedMass' and\n"
    "                        'sub-01<TAB>FDG<TAB>1.2'\n"
    "  --name NAME           the dataset's Name.  e.g. --name \"Tracer study 2019\"\n"
    "  --sourcedata          copy every scan's source and the listed files to\n"
    "                        DATASET/sourcedata/sub-*/ses-*/, patient fields blanked\n"
    "                        e.g. ecat bids /archive -o /data/bids --sourcedata\n"
    "  --not-labels          a file whose every scale is exactly 1.0 is read as an\n"
    "                        image, as 'ecat to-nifti --not-labels' reads it (older\n"
    "                        PET2BIDS files are calibrated images stored that way)\n"
    "                        e.g. ecat bids /archive -o /data/bids --not-labels\n"
    "  --jobs N              scans converted at once (default: one per core)\n"
    "                        e.g. --jobs 4\n"
    "  --dry-run             print the plan (source -> target, and every file not\n"
    "                        converted with its reason) and write nothing\n"
    "                        e.g. ecat bids /archive -o /data/bids --dry-run\n"
    "  --force               convert every scan again, and replace files in the\n"
    "                        dataset that an earlier run did not make\n"
    "                        e.g. ecat bids /archive -o /data/bids --force\n"
    "  --quiet               no progress and no summary; failures are still named\n"
    "                        e.g. ecat bids /archive -o /data/bids --quiet\n"
    "  --plan-json           print the conversion tasks as JSON instead of running\n"
    "                        them (python3 -m ecatio.bids runs them on Dask)\n"
    "                        e.g. ecat bids /archive -o /data/bids --plan-json\n";

#ifndef ECAT_TOOL_HAVE_NIFTI

// Keeps the command present in a build without NIfTI support; whatever the arguments, it ends in a
// ToolError with status 1.
int run_bids(const Arguments &) { throw ToolError("this ecat was built without libniftiio"); }

#else

namespace {

// Workers running, for the interrupt handler: an interrupted run stops its
// workers too, each leaving no partial file.
constexpr int max_workers = 4096;
// One slot per running worker, holding its process id; 0 marks a free slot, which is how the
// static array starts. The element type lets the handler read a slot while run_tasks() may be
// writing one.
volatile std::sig_atomic_t workers[max_workers];

// The order matters: workers are told first, then this process removes its own temporary outputs,
// and only then is the default action restored and the signal raised again. The process thus ends
// by the signal itself, and its parent can see that it was interrupted.
void on_interrupt(int sig) {
    for (int i = 0; i < max_workers; ++i)
        if (workers[i] > 0) kill(static_cast<pid_t>(workers[i]), sig);
    remove_temporary_outputs();
    std::signal(sig, SIG_DFL);
    raise(sig);
}

std::string plural(long n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void print_plan(const BidsPlan &plan, const std::vector<bool> &todo) {
    for (std::size_t i = 0; i < plan.scans.size(); ++i) {
        const PlannedScan &s = plan.scans[i];
        std::printf("%s -> %s/%s.nii.gz%s\n", s.shown.c_str(), s.dir.c_str(), s.stem.c_str(),
                    todo[i] ? "" : " (up to date)");
        for (const std::string &c : s.copies)
            std::printf("%s: the same bytes as %s, converted once\n", c.c_str(), s.shown.c_str());
    }
    for (const FoundFile &f : plan.files) {
        if (f.how == Found::listed) std::printf("listed: %s: %s\n", f.shown.c_str(), f.reason.c_str());
        if (f.how == Found::skipped) std::printf("skipped: %s: %s\n", f.shown.c_str(), f.reason.c_str());
        if (f.how == Found::failed) std::printf("failed: %s: %s\n", f.shown.c_str(), f.reason.c_str());
    }
}

// The tasks, each in a worker process of this program, at most jobs at once.
void run_tasks(const BidsPlan &plan, const std::vector<std::size_t> &todo, int jobs, bool quiet) {
    const bool shown = !quiet && isatty(STDERR_FILENO) == 1 && !todo.empty();
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t next = 0, done = 0;
    int running = 0;
    // Cores left over by the workers compress their outputs.
    const std::string threads = std::to_string(
        std::max<long>(1, available_cores() / std::max<long>(1, std::min<long>(jobs, todo.size()))));
    // All tasks are turned into text before the first fork, so a child has little to do but call
    // execv(). The list must not change after that, because the argument array points into its
    // strings.
    std::vector<std::string> texts;
    for (std::size_t i : todo) texts.push_back(scan_task(plan, plan.scans[i]).dump());
    auto progress = [&] {
        if (!shown) return;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The rate is an average since the start: 10 of 40 scans after 20 s make 0.5 scans/s and
        // leave 60 s. Before the first worker ends there is no rate, so only the count is shown.
        const double rate = s > 0 ? done / s : 0;
        std::fprintf(stderr, "\r\033[Kecat bids: %zu/%zu scans", done, todo.size());
        if (done > 0 && rate > 0)
            std::fprintf(stderr, ", %.2f scans/s, %.0f s left", rate, (todo.size() - done) / rate);
        std::fflush(stderr);
    };
    progress();
    // Pending output is written out before any fork, so it stands ahead of what workers print and
    // no child holds a copy of it.
    std::fflush(stdout);
    std::fflush(stderr);
    // signal() returns the previous setting. If the signal was being ignored, as under nohup, that
    // is put back, and the workers inherit it; a handler, by contrast, does not survive execv(),
    // so workers start with the default action.
    for (int sig : kEndingSignals)
        if (std::signal(sig, on_interrupt) == SIG_IGN) std::signal(sig, SIG_IGN);
    // next counts the workers started and done those that ended, so running equals next minus done
    // after each pass.
    while (done < todo.size()) {
        while (running < jobs && next < todo.size()) {
            const pid_t pid = fork();
            if (pid < 0) throw ToolError(std::string("cannot start a worker: ") + std::strerror(errno));
            if (pid == 0) {
                // The worker comes back to run_bids(), which looks for "--task" as its very first
                // argument, so nothing may be put before it. The thread count shares the cores
                // among the workers: 16 cores with 4 jobs and 10 tasks give 4 threads each, but
                // with only 2 tasks they give 8.
                const char *argv[] = {"ecat",    "bids",      "--task",        texts[next].c_str(),
                                      "--quiet", "--threads", threads.c_str(), nullptr};
                // /proc/self/exe is the program now running, whatever name or path it was started
                // by; it exists on Linux.
                execv("/proc/self/exe", const_cast<char *const *>(argv));
                // Reached only when execv() failed. _exit() skips the exit handlers and stdio
                // buffers copied from the parent, which must not run or be written twice; 127 is
                // the shell's usual status for a command that could not be run.
                _exit(127);
            }
            // The id goes into the first free slot so that on_interrupt() can reach this worker.
            // --jobs accepts no more than 4096, the size of the table.
            for (int i = 0; i < max_workers; ++i)
                if (workers[i] == 0) {
                    workers[i] = pid;
                    break;
                }
            ++next;
            ++running;
        }
        int status = 0;
        // Returns for whichever worker ends first, not in the order they were started, so one long
        // scan does not hold up the others.
        const pid_t ended = wait(&status);
        // Without this exit, a wait() that has no child to report would leave the loop turning
        // forever, as done would stop growing.
        if (ended < 0) break;
        // The slot is freed because the system may give an ended worker's id to another process,
        // which an interrupt must not signal.
        for (int i = 0; i < max_workers; ++i)
            if (workers[i] == ended) workers[i] = 0;
        --running;
        ++done;
        progress();
    }
    if (shown) std::fprintf(stderr, "\r\033[K");
}

}  // namespace

// Options become a plan, the plan a list of scans to do, and the workers convert those; the files
// of the dataset as a whole are written last. --dry-run and --plan-json leave early, and --finish
// skips the conversion step only.
int run_bids(const Arguments &argv) {
    // Worker mode, entered from run_tasks(): one task is run and its status returned, without
    // making a plan. It has its own option list, so "--task" and "--threads" are refused in an
    // ordinary call.
    if (!argv.empty() && argv[0] == "--task") {
        const Args t(argv, {"--task", "--threads"}, {"--quiet"});
        if (!t.positional().empty()) usage_error("--task takes one task as JSON");
        return run_scan_task(t.value("--task"), t.has("--quiet"), t.int_value("--threads", 1, 0, 1024));
    }
    const Args args(argv,
                    {"-o", "--output", "--participants", "--meta", "--meta-file", "--scan-meta", "--jobs", "--name"},
                    {"--dry-run", "--force", "--quiet", "--sourcedata", "--plan-json", "--finish", "--not-labels"});
    BidsOptions o;
    o.sources = args.positional();
    // -o takes precedence over --output when both are given, whatever their order.
    o.dataset = args.value("-o", args.value("--output"));
    o.participants = args.value("--participants");
    o.meta = args.values("--meta");
    o.meta_files = args.values("--meta-file");
    o.scan_meta = args.value("--scan-meta");
    o.name = args.value("--name");
    o.sourcedata = args.has("--sourcedata");
    o.force = args.has("--force");
    o.not_labels = args.has("--not-labels");
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf() gives -1 when the number of cores is unknown; the default is then one job.
    const int jobs = args.int_value("--jobs", cores > 0 ? static_cast<int>(cores) : 1, 1, 4096);
    const bool quiet = args.has("--quiet");

    const BidsPlan plan = make_plan(o);
    std::vector<bool> todo_flag(plan.scans.size());
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < plan.scans.size(); ++i) {
        // A source that failed before is passed over as well as one that is up to date, so an
        // unchanged damaged file does not cost time in every run. --force overrides both.
        todo_flag[i] = o.force || !(up_to_date(plan, plan.scans[i]) || failed_before(plan, plan.scans[i]));
        if (todo_flag[i]) todo.push_back(i);
    }
    if (args.has("--dry-run")) {
        print_plan(plan, todo_flag);
        // The string made by plural() is a temporary, but it lives until the whole printf() call
        // is finished, so its c_str() may be passed here.
        std::printf("%s, %zu to convert; nothing was written\n",
                    plural(static_cast<long>(plan.scans.size()), "scan", "scans").c_str(), todo.size());
        return 0;
    }
    // Comes after the --dry-run exit, which promises to write nothing, but before --plan-json. The
    // patient numbers behind the printed tasks are therefore on record for later runs to read
    // back.
    write_key(plan);
    if (args.has("--plan-json")) {
        Json j = Json::object();
        j["dataset"] = plan.dataset;
        // Counts all planned scans, while tasks holds only those still to do: with 10 planned and
        // 7 up to date, scans is 10 and tasks has 3 entries.
        j["scans"] = plan.scans.size();
        Json tasks = Json::array();
        for (std::size_t i : todo) tasks.push_back(scan_task(plan, plan.scans[i]));
        j["tasks"] = tasks;
        std::printf("%s\n", j.dump(1).c_str());
        return 0;
    }
    if (!args.has("--finish")) run_tasks(plan, todo, jobs, quiet);
    // Runs over the whole plan even when nothing was converted, and only after the workers have
    // ended, since its outcome supplies the converted and failed counts used below.
    const BidsOutcome out = write_dataset_files(plan);
    std::size_t now = 0;
    // Asks again after the run, so a scan whose conversion failed is not counted as converted now.
    for (std::size_t i : todo) now += up_to_date(plan, plan.scans[i]);
    // Failures go to standard error outside the quiet test below, so --quiet does not hide them.
    for (const auto &f : out.failures) std::fprintf(stderr, "ecat bids: %s: %s\n", f.first.c_str(), f.second.c_str());
    long others = 0;
    // Failed files are left out of this number because the summary reports failures separately.
    for (const FoundFile &f : plan.files) others += f.how == Found::skipped || f.how == Found::listed;
    if (!quiet) {
        const std::string tail = others ? "; " + plural(others, "file", "files") +
                                              " not converted (see derivatives/ecatio-qc/index.html)"
                                        : "";
        if (args.has("--finish"))
            std::printf("ecat bids: %d of %zu scans in %s, %d failed%s\n", out.converted_ok, plan.scans.size(),
                        o.dataset.c_str(), out.failed, tail.c_str());
        else if (todo.empty())
            std::printf("ecat bids: nothing to convert: %s up to date in %s%s%s\n",
                        plural(out.converted_ok, "scan", "scans").c_str(), o.dataset.c_str(),
                        out.failed ? (", " + plural(out.failed, "source", "sources") +
                                      " failed before and did not change (--force tries again)")
                                         .c_str()
                                   : "",
                        tail.c_str());
        else
            std::printf("ecat bids: %d of %zu scans in %s (%zu converted now), %d failed%s\n", out.converted_ok,
                        plan.scans.size(), o.dataset.c_str(), now, out.failed, tail.c_str());
    }
    // Failures from earlier runs can be part of out.failed, so a run with nothing to convert may
    // still end with a status other than exit_ok. Three converted and one failed give
    // exit_partial; none converted and one failed give exit_failure.
    if (out.failed == 0) return exit_ok;
    return out.converted_ok > 0 ? exit_partial : exit_failure;
}

#endif

}  // namespace ecat_tool
