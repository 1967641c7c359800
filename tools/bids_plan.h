// `ecat bids`: what becomes of an archive. The plan is made once, from the
// headers alone, and both entries (the tool's own worker processes and the
// Dask one) run the tasks it hands out, so they make the same dataset.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ecat_tool {

using Json = nlohmann::ordered_json;

struct BidsOptions {
    std::vector<std::string> sources;
    std::string dataset;
    std::string participants;  // MAP.tsv, or ""
    std::vector<std::string> meta, meta_files;
    std::string scan_meta;  // TABLE.tsv, or ""
    std::string name;       // dataset Name
    bool sourcedata = false;
    bool force = false;
    bool not_labels = false;  // read label maps as images, as to-nifti --not-labels
};

// How a file found under a SOURCE was taken.
enum class Found { scan, listed, skipped, failed, copy };

struct FoundFile {
    std::string shown;  // as found: SOURCE joined with the path below it
    std::string path;   // absolute
    bool gzip = false;  // read through a temporary
    Found how = Found::skipped;
    std::string reason;  // skipped, failed, listed: why; copy: the scan it repeats
    // Listed files and scans: where their source copy goes under sourcedata/.
    std::string sub, ses, kind;
    // The patient's ID and name, and the name's parts: masked wherever the
    // file's path is shown inside the dataset.
    std::vector<std::string> private_words;
    long long size = 0, mtime_ns = 0;
    int version = 0;
};

struct PlannedScan {
    std::string source, shown;  // absolute, as found
    bool gzip = false;
    std::vector<std::string> copies;  // the same bytes, found elsewhere
    std::string patient;              // the archive's key; never written into the dataset
    std::vector<std::string> private_words;
    std::string sub, ses, trc, rec;
    int run = 0;  // 0: no run entity
    unsigned int scan_start = 0;
    int frames = 0;
    std::string stem;  // sub-01_ses-20200101_trc-FDG_rec-acdyn_pet
    std::string dir;   // sub-01/ses-20200101/pet
    Json meta = Json::object();
    long long size = 0, mtime_ns = 0;
    // participants.tsv
    std::string sex, age, weight;
};

struct Participant {
    std::string patient, label;
    unsigned int first_scan = 0;
    std::vector<std::pair<std::string, std::string>> extra;  // mapping columns
};

struct BidsPlan {
    BidsOptions options;
    std::string dataset;  // absolute, no trailing slash
    std::vector<FoundFile> files;
    std::vector<PlannedScan> scans;  // in target order
    std::vector<Participant> participants;
    std::vector<std::string> extra_columns;  // of the mapping, for participants.tsv
    bool key_changed = false;                // DATASET.key.tsv needs writing
};

// Walks the sources and decides every name. Throws ToolError (one line) for
// bad input, before anything is written.
BidsPlan make_plan(const BidsOptions &options);

// The key file beside the dataset: DATASET.key.tsv.
std::string key_path(const BidsPlan &plan);
void write_key(const BidsPlan &plan);

// The task that converts one scan, as `ecat bids --task` takes it.
Json scan_task(const BidsPlan &plan, const PlannedScan &scan);
// Where a task records its outcome, inside the dataset's hidden state folder.
std::string state_path(const BidsPlan &plan, const PlannedScan &scan);
// True when the scan's outputs exist and were made from this task and this
// source as it is now.
bool up_to_date(const BidsPlan &plan, const PlannedScan &scan);
// True when this task failed on this source as it is now: not tried again
// unless forced.
bool failed_before(const BidsPlan &plan, const PlannedScan &scan);

// Runs one task: the NIfTI file, its sidecar, the QC pictures and the state.
// Returns 0, or 1 (after a line on stderr unless quiet); the state tells
// the reason.
// threads compress the .nii.gz (0: one per core); the bytes do not depend
// on it.
int run_scan_task(const std::string &task_text, bool quiet, int threads);

// The dataset files, the QC pages and (with --sourcedata) the source copies,
// from the plan and the states the tasks left.
struct BidsOutcome {
    int converted_ok = 0, failed = 0;
    std::vector<std::pair<std::string, std::string>> failures;  // shown, reason
    std::vector<std::vector<std::string>> failure_words;        // to mask on the QC page
};
BidsOutcome write_dataset_files(const BidsPlan &plan);

// Labels: letters and digits only.
std::string bids_label(const std::string &text);

// "OSEM3D 4i16s" and the like: iterations and subsets.
bool recon_parameters(const std::string &annotation, int *iterations, int *subsets);

// Size and hashes of a file's contents (the decompressed ones of a gzip
// file): of its first 64 KiB, and of all of it when that was asked for.
struct ContentHash {
    long long size = 0;
    std::uint64_t head = 14695981039346656037ull, full = 14695981039346656037ull;
};

// A compressed source, read through a temporary that exists only while the
// object does, so none is ever left behind.
class InflatedSource {
  public:
    explicit InflatedSource(const std::string &path, ContentHash *hash = nullptr);
    ~InflatedSource();
    InflatedSource(const InflatedSource &) = delete;
    InflatedSource &operator=(const InflatedSource &) = delete;
    const std::string &path() const;

  private:
    int fd_ = -1;
    std::string path_, named_;
};

// text with every word of words (any case) replaced by "***": a path shown
// in the QC pages keeps no patient name a folder was named after.
std::string masked(std::string text, const std::vector<std::string> &words);

// text with every what replaced by with: reasons about a temporary name
// the source it was made from.
std::string replaced(std::string text, const std::string &what, const std::string &with);

// A whole file written atomically (temporary, then rename).
void write_file_atomically(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
void make_folders(const std::string &path);
bool path_exists(const std::string &path);

}  // namespace ecat_tool
