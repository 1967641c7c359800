// A 4D NIfTI-1 file written frame by frame, so that only one volume is in
// memory at a time. The header and the layout are libniftiio's; a .nii.gz
// file is compressed on a pool of threads (see nifti_output_gzip.h).
#pragma once

#include <memory>
#include <string>

#include "nifti_output_gzip.h"

namespace ecat_tool {

struct NiftiGeometry {
    int nx, ny, nz, nt;
    float dx, dy, dz;     // mm
    float dt;             // s; 0 when frames differ in length
    float toffset;        // s, start of the first frame
    double affine[4][4];  // voxel to world (mm), for both qform and sform
    std::string description;
};

class NiftiWriter {
  public:
    // Creates path (".nii" or ".nii.gz") and writes its header; messages
    // name the file shown_as; gzip applies to .nii.gz. Throws ToolError.
    NiftiWriter(const std::string &path, const std::string &shown_as, const NiftiGeometry &g,
                const GzipSettings &gzip = {});
    ~NiftiWriter();
    NiftiWriter(const NiftiWriter &) = delete;
    NiftiWriter &operator=(const NiftiWriter &) = delete;

    // The next frame: nx * ny * nz floats, x fastest.
    void write_frame(const float *data);
    // Closes the file; throws when the data did not all reach it.
    void finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace ecat_tool
