/*
 * ecat_copy: the typical read, copy and write of an ECAT image file with
 * ecatio's C API.
 *
 *   ecat_copy                 writes a small calibrated 3-frame sample
 *                             (ecat_copy_sample.v), then copies it
 *   ecat_copy in.v [out.v]    copies in.v (default out: <in>_copy.v here)
 *
 * Either way it prints the source's description, copies it volume by volume
 * as floats into a new PetVolume file, reads the copy back and reports the
 * largest difference between the two.
 *
 * The library's own messages (its progress lines, and the reason of each
 * failure) go to a sink instead of standard output, so that only this
 * program's lines are printed; when a call fails, the program asks why with
 * EcatLastError() and EcatLastErrorMessage().
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ecatio.h"

#define SAMPLE_NAME "ecat_copy_sample.v"

static void take_message(void *context, int stream, const char *text) {
    (void)context;
    (void)stream;
    (void)text;
}

/* The reason of the last failure, kept before later calls (a close, say)
 * replace the library's. */
static char reason[1200] = "";

static int keep_reason(void) {
    snprintf(reason, sizeof reason, "%s (%s)", EcatLastErrorMessage(), EcatErrorString(EcatLastError()));
    return 0;
}

/* A 3-frame, 32 x 32 x 12 volume of a warm sphere in a cooler cylinder,
 * activity rising frame by frame, written with the library itself. */
static int write_sample(const char *name) {
    const int nx = 32, ny = 32, nz = 12, nt = 3;
    uei *u = EcatOpen(name, "w");
    float *data;
    int v, x, y, z, ok = 1;

    if (u == NULL) {
        keep_reason();
        fprintf(stderr, "ecat_copy: can not create %s: %s\n", name, reason);
        return 0;
    }
    u->size.x = nx;
    u->size.y = ny;
    u->size.z = nz;
    u->size.t = nt;
    u->voxelsize.x = 2.0f;
    u->voxelsize.y = 2.0f;
    u->voxelsize.z = 3.375f;
    u->voxelsize.t = 1.0f;
    /* The record owns these arrays; EcatClose releases them. */
    u->rawlist = calloc(nt, sizeof(int));
    u->sortlist = calloc(nt, sizeof(int));
    u->scale = calloc(nt, sizeof(float));
    u->time.start = calloc(nt, sizeof(int));
    u->time.duration = calloc(nt, sizeof(int));
    data = calloc((size_t)nx * ny * nz, sizeof(float));
    if (!u->rawlist || !u->sortlist || !u->scale || !u->time.start || !u->time.duration || !data) {
        fprintf(stderr, "ecat_copy: out of memory\n");
        free(data);
        EcatClose(u);
        return 0;
    }
    for (v = 0; v < nt; ++v) {
        u->rawlist[v] = v + 1;
        u->sortlist[v] = v;
        u->time.start[v] = 60000 * v;
        u->time.duration[v] = 60000;
    }
    strcpy(u->unit, "Bq/cc");
    u->calibration_factor = 2.5f;
    u->proc_code = 3; /* Norm, Atten_Meas */
    strcpy(u->radiopharmaceutical, "FDG");
    u->isotope_halflife = 6586.2f;

    /* Frames go in last first, so the directory order differs from the
     * frame order that readers see. */
    for (v = nt - 1; v >= 0 && ok; --v) {
        for (z = 0; z < nz; ++z)
            for (y = 0; y < ny; ++y)
                for (x = 0; x < nx; ++x) {
                    float dx = x - 15.5f, dy = y - 15.5f, dz = (z - 5.5f) * 1.6875f;
                    float r2 = dx * dx + dy * dy;
                    float value = r2 < 14.0f * 14.0f ? 100.0f * (v + 1) : 0.0f;
                    if (r2 + dz * dz < 36.0f) value += 900.0f * (v + 1);
                    value += (float)((x * 7 + y * 13 + z * 5) % 11) - 5.0f; /* a little noise */
                    data[((size_t)z * ny + y) * nx + x] = value;
                }
        ok = EcatWriteVolume_FLOAT(u, data, v) || keep_reason();
    }
    free(data);
    if (!EcatClose(u) && ok) ok = keep_reason();
    if (!ok) fprintf(stderr, "ecat_copy: can not write %s: %s\n", name, reason);
    return ok;
}

static void print_record(const uei *u) {
    int v;
    printf("%s: ECAT %d %s file, file type %d\n", u->fname, EcatVersion(u->fname), u->data_kind, u->type);
    printf("  size        %d x %d x %d voxels, %d %s\n", u->size.x, u->size.y, u->size.z, u->size.t,
           u->gated ? "gate(s)" : "frame(s)");
    printf("  voxel size  %.4g x %.4g x %.4g mm\n", u->voxelsize.x, u->voxelsize.y, u->voxelsize.z);
    for (v = 0; v < u->size.t; ++v) {
        int at = u->sortlist[v];
        printf("  volume %d    %s %d (directory entry %d): start %d ms, duration %d ms, scale %g\n", v,
               u->gated ? "gate" : "frame", u->rawlist[at], at + 1, u->time.start[at], u->time.duration[at],
               u->scale[at]);
    }
    printf("  unit        %s, calibration factor %g\n", u->unit, u->calibration_factor);
    printf("  processing  %s\n", u->proc_names ? u->proc_names : "(none)");
    printf("  tracer      %s, half-life %g s\n", u->radiopharmaceutical[0] ? u->radiopharmaceutical : "(none)",
           u->isotope_halflife);
}

static int copy_file(uei *src, const char *out) {
    uei *dst = EcatOpen(out, "w");
    int v, ok = 1;
    if (dst == NULL) return keep_reason();
    EcatUeiCopy(src, dst);
    for (v = 0; v < src->size.t && ok; ++v) {
        float *volume = EcatReadVolume_FLOAT(src, v);
        ok = (volume != NULL && EcatWriteVolume_FLOAT(dst, volume, v)) || keep_reason();
        free(volume);
    }
    if (!EcatClose(dst) && ok) ok = keep_reason();
    return ok;
}

/* Largest |a - b| over every volume, both files read afresh. */
static int largest_difference(const char *a_name, const char *b_name, double *diff, double *step) {
    uei *a = EcatOpen(a_name, "r");
    uei *b = a != NULL ? EcatOpen(b_name, "r") : NULL;
    int v, ok = a != NULL && b != NULL;
    size_t i, n;

    if (!ok) {
        keep_reason();
    } else if (a->size.t != b->size.t || a->size.x != b->size.x || a->size.y != b->size.y || a->size.z != b->size.z) {
        snprintf(reason, sizeof reason, "the two differ in size");
        ok = 0;
    }
    n = ok ? (size_t)a->size.x * a->size.y * a->size.z : 0;

    *diff = 0.0;
    *step = 0.0;
    for (v = 0; ok && v < a->size.t; ++v) {
        float *fa, *fb;
        if (b->scale[b->sortlist[v]] > *step) *step = b->scale[b->sortlist[v]];
        fa = EcatReadVolume_FLOAT(a, v);
        fb = EcatReadVolume_FLOAT(b, v);
        ok = (fa != NULL && fb != NULL) || keep_reason();
        for (i = 0; ok && i < n; ++i) {
            double d = fabs((double)fa[i] - fb[i]);
            if (d > *diff) *diff = d;
        }
        free(fa);
        free(fb);
    }
    if (a) EcatClose(a);
    if (b) EcatClose(b);
    return ok;
}

int main(int argc, char **argv) {
    const char *in = argc > 1 ? argv[1] : SAMPLE_NAME;
    char out[4096];
    uei *src, *copy;
    double diff, step;

    if (argc > 3 || (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0))) {
        fprintf(stderr, "usage: ecat_copy [in.v [out.v]]\n");
        return 2;
    }
    if (argc > 2) {
        snprintf(out, sizeof out, "%s", argv[2]);
    } else {
        const char *base = strrchr(in, '/');
        const char *dot;
        size_t stem;
        base = base ? base + 1 : in;
        dot = strrchr(base, '.');
        stem = dot ? (size_t)(dot - base) : strlen(base);
        snprintf(out, sizeof out, "%.*s_copy.v", (int)stem, base);
    }

    EcatSetMessageSink(take_message, NULL);
    if (argc == 1) {
        printf("== writing the sample %s\n", SAMPLE_NAME);
        if (!write_sample(SAMPLE_NAME)) return 1;
    }

    printf("== source\n");
    src = EcatOpen(in, "r");
    if (src == NULL) {
        keep_reason();
        fprintf(stderr, "ecat_copy: can not open %s as an ECAT image: %s\n", in, reason);
        return 1;
    }
    print_record(src);

    printf("== copying %d volumes into %s\n", src->size.t, out);
    if (!copy_file(src, out)) {
        fprintf(stderr, "ecat_copy: the copy failed: %s\n", reason);
        EcatClose(src);
        return 1;
    }
    EcatClose(src);

    printf("== copy\n");
    copy = EcatOpen(out, "r");
    if (copy == NULL) {
        keep_reason();
        fprintf(stderr, "ecat_copy: can not read back %s: %s\n", out, reason);
        return 1;
    }
    print_record(copy);
    EcatClose(copy);

    if (!largest_difference(in, out, &diff, &step)) {
        fprintf(stderr, "ecat_copy: can not compare %s with %s: %s\n", in, out, reason);
        return 1;
    }
    printf("== largest difference between source and copy: %g (the copy's largest quantisation step: %g)\n", diff,
           step);
    return 0;
}
