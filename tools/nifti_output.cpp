/*
 * Writes a 4D float image in one of two ways, chosen by the file name. A plain file gets its
 * header from libniftiio, which leaves the stream open for the frames. For a compressed file the
 * library first writes the same header uncompressed into the output file; those bytes are read
 * back, the file is emptied, and header and frames then go through ParallelGzip. The caller
 * constructs the writer, passes each frame in time order, and calls finish() once; the destructor
 * only releases what is still open.
 */
#include "nifti_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <nifti1_io.h>
#include <unistd.h>
#include <vector>

#include "cli.h"

namespace ecat_tool {

// Either fp is in use, or fd together with gz; gz being set is what write_frame() and finish() go
// by.
struct NiftiWriter::State {
    nifti_image *nim = nullptr;
    znzFile fp = nullptr;  // .nii
    int fd = -1;           // .nii.gz
    std::unique_ptr<ParallelGzip> gz;
    std::size_t frame_values = 0;
    std::string path;
};

namespace {

// The bytes libniftiio writes before the voxels of a one-file NIfTI (header,
// extension flag, padding to vox_offset): written by the library itself,
// uncompressed, into path, then read back from fd (open on path), which is
// left empty again.
std::vector<unsigned char> header_bytes(nifti_image *nim, const std::string &path, int fd,
                                        const std::string &shown_as) {
    // The zero turns compression off whatever the name ends in. This opens the same file that fd
    // refers to, so what is written here can be read through fd.
    znzFile z = znzopen(path.c_str(), "wb", 0);
    if (z == nullptr) throw ToolError("cannot create '" + shown_as + "'");
    const znzFile written = nifti_image_write_hdr_img2(nim, 2, "wb", z, nullptr);
    const bool same = written == z;
    const int rc = znzclose(z);
    // 348 bytes is the size of a NIfTI-1 header, so voxels cannot start before that.
    if (!same || rc != 0 || nim->iname_offset < 348) throw ToolError("cannot create '" + shown_as + "'");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(nim->iname_offset));
    // Padding the library skipped over reads as the zeros it means.
    const ssize_t got = pread(fd, bytes.data(), bytes.size(), 0);
    // A read shorter than the voxel offset is accepted once the header is complete, since the
    // vector began as zeros. Emptying the file matters: otherwise plain header bytes could remain
    // behind a shorter compressed stream.
    if (got < 348 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        throw ToolError("cannot create '" + shown_as + "'");
    return bytes;
}

}  // namespace

NiftiWriter::NiftiWriter(const std::string &path, const std::string &shown_as, const NiftiGeometry &g,
                         const GzipSettings &gzip)
    : state_(new State) {
    state_->path = shown_as;
    // The cast comes first so that the whole product is computed in size_t and not in int.
    state_->frame_values = static_cast<std::size_t>(g.nx) * g.ny * g.nz;
    const int dims[8] = {4, g.nx, g.ny, g.nz, g.nt, 1, 1, 1};
    // The last argument asks for no voxel storage; frames come straight from the caller's buffer.
    nifti_image *nim = nifti_make_new_nim(dims, DT_FLOAT32, 0);
    if (nim == nullptr) throw ToolError("cannot set up a NIfTI header for '" + path + "'");
    state_->nim = nim;
    nim->dx = nim->pixdim[1] = g.dx;
    nim->dy = nim->pixdim[2] = g.dy;
    nim->dz = nim->pixdim[3] = g.dz;
    nim->dt = nim->pixdim[4] = g.dt;
    nim->toffset = g.toffset;
    nim->xyz_units = NIFTI_UNITS_MM;
    nim->time_units = NIFTI_UNITS_SEC;
    // Slope 1 and intercept 0 mean that stored values are the real ones.
    nim->scl_slope = 1.0f;
    nim->scl_inter = 0.0f;
    mat44 m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m.m[r][c] = static_cast<float>(g.affine[r][c]);
    nim->qform_code = nim->sform_code = NIFTI_XFORM_SCANNER_ANAT;
    nim->sto_xyz = m;
    // The sform keeps the matrix as given, while the qform can hold only a rotation, an offset and
    // a flip (qfac). Its matrix is therefore rebuilt below from the quaternion and voxel sizes, so
    // that both describe the same thing.
    nifti_mat44_to_quatern(m, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d, &nim->qoffset_x, &nim->qoffset_y,
                           &nim->qoffset_z, nullptr, nullptr, nullptr, &nim->qfac);
    nim->qto_xyz = nifti_quatern_to_mat44(nim->quatern_b, nim->quatern_c, nim->quatern_d, nim->qoffset_x,
                                          nim->qoffset_y, nim->qoffset_z, g.dx, g.dy, g.dz, nim->qfac);
    // Longer descriptions are cut, leaving the field's last byte for the terminator.
    std::strncpy(nim->descrip, g.description.c_str(), sizeof nim->descrip - 1);
    nim->nifti_type = NIFTI_FTYPE_NIFTI1_1;

    // libniftiio prints its complaints on stderr; ours are the one line.
    nifti_set_debug_level(0);
    // Needs nifti_type set above, as the names depend on it. The 0 skips the check for an existing
    // file, so one already at path is no error.
    if (nifti_set_filenames(nim, path.c_str(), 0, 1) != 0)
        throw ToolError("'" + shown_as + "' is not a NIfTI file name");
    if (!nifti_is_gzfile(path.c_str())) {
        // Header only, file left open for the frames.
        state_->fp = nifti_image_write_hdr_img(nim, 2, "wb");
        if (state_->fp == nullptr) throw ToolError("cannot create '" + shown_as + "'");
        return;
    }
    // Readable as well as writable, because header_bytes() reads the header back through it.
    state_->fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (state_->fd < 0) throw ToolError("cannot create '" + shown_as + "': " + std::strerror(errno));
    const std::vector<unsigned char> header = header_bytes(nim, path, state_->fd, shown_as);
    // The uncompressed size: one 128 x 128 x 63 frame behind a 352-byte header gives 4128768 + 352
    // = 4129120 bytes.
    const std::uint64_t total = header.size() + static_cast<std::uint64_t>(state_->frame_values) * sizeof(float) *
                                                    static_cast<std::uint64_t>(g.nt > 0 ? g.nt : 1);
    state_->gz.reset(new ParallelGzip(state_->fd, shown_as, gzip, total));
    state_->gz->write(header.data(), header.size());
}

NiftiWriter::~NiftiWriter() {
    // The compressor goes before the descriptor it was given is closed.
    state_->gz.reset();
    if (state_->fd >= 0) close(state_->fd);
    if (state_->fp != nullptr) znzclose(state_->fp);
    if (state_->nim != nullptr) nifti_image_free(state_->nim);
}

void NiftiWriter::write_frame(const float *data) {
    const std::size_t n = state_->frame_values;
    if (state_->gz) {
        state_->gz->write(data, n * sizeof(float));
        return;
    }
    if (znzwrite(data, sizeof(float), n, state_->fp) != n) throw ToolError("cannot write to '" + state_->path + "'");
}

void NiftiWriter::finish() {
    if (state_->gz) {
        state_->gz->finish();
        const int fd = state_->fd;
        // Given up before close(), so that the destructor does not close the number again when
        // this throws.
        state_->fd = -1;
        if (close(fd) != 0) throw ToolError("cannot finish '" + state_->path + "': " + std::strerror(errno));
        return;
    }
    // A write the stream's buffer lost (the header's, say) shows only in
    // its error flag: the close after it may well succeed.
    const bool lost = state_->fp->withz == 0 && state_->fp->nzfptr != nullptr && std::ferror(state_->fp->nzfptr);
    // Frees the stream object, which is why the error flag had to be read before.
    int rc = znzclose(state_->fp);
    if (lost) rc = -1;
    state_->fp = nullptr;
    if (rc != 0) throw ToolError("cannot finish '" + state_->path + "'");
}

}  // namespace ecat_tool
