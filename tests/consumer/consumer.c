/* Writes a one-frame volume file through an installed libecatio, reads it
 * back and compares. Exit status 0 when the round trip holds. */
#include <ecatio.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Stores a 4 by 3 by 2 ramp of floats as the only frame of a new file, then reopens that file and
   compares its dimensions and voxels with the ramp still in memory. The two halves share only the
   path and the constants here, so write_volume has to close its handle before main reads. Each
   failure prints a line to standard error and ends with status 1. */
enum { NX = 4, NY = 3, NZ = 2, N = NX * NY * NZ };

static int write_volume(const char *path, const float *data) {
    uei *out = EcatOpen(path, "w");
    if (out == NULL) return 0;
    out->size.x = NX;
    out->size.y = NY;
    out->size.z = NZ;
    out->size.t = 1;
    out->voxelsize.x = out->voxelsize.y = 2.0f;
    out->voxelsize.z = 3.0f;
    out->voxelsize.t = 1.0f;
    out->rawlist = calloc(1, sizeof(int));
    out->sortlist = calloc(1, sizeof(int));
    out->scale = calloc(1, sizeof(float));
    out->time.start = calloc(1, sizeof(int));
    out->time.duration = calloc(1, sizeof(int));
    if (!out->rawlist || !out->sortlist || !out->scale || !out->time.start || !out->time.duration) {
        EcatClose(out);
        return 0;
    }
    out->rawlist[0] = 1;
    out->time.duration[0] = 60000;
    strcpy(out->unit, "ECAT counts/sec");
    /* The library is handed a private copy because data is const here and main compares against it
       afterwards. */
    float copy[N];
    memcpy(copy, data, sizeof copy);
    int ok = EcatWriteVolume_FLOAT(out, copy, 0);
    /* EcatClose stands first so that the handle is closed even when the write failed; with ok in
       front, && would skip the close. */
    return EcatClose(out) && ok;
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "consumer.v";
    float data[N];
    /* The ramp runs from -50 to 180, a span of 230, which is the numerator of the tolerance in the
       comparison below. */
    for (int i = 0; i < N; ++i) data[i] = (float)(i * 10 - 50);

    /* The installed header and the installed library are one release. */
    if (strcmp(EcatLibraryVersion(), ECATIO_VERSION) != 0) {
        fprintf(stderr, "consumer: header %s, library %s\n", ECATIO_VERSION, EcatLibraryVersion());
        return 1;
    }

    if (!write_volume(path, data)) {
        fprintf(stderr, "consumer: could not write %s\n", path);
        return 1;
    }
    uei *in = EcatOpen(path, "r");
    if (in == NULL) {
        fprintf(stderr, "consumer: could not open %s\n", path);
        return 1;
    }
    float *vol = EcatReadVolume_FLOAT(in, 0);
    int ok = vol != NULL && in->size.x == NX && in->size.y == NY && in->size.z == NZ && in->size.t == 1;
    for (int i = 0; ok && i < N; ++i) {
        /* 16-bit storage keeps the values to one quantisation step. */
        if (fabsf(vol[i] - data[i]) > 230.0f / 32767.0f) ok = 0;
    }
    free(vol);
    EcatClose(in);
    if (!ok) {
        fprintf(stderr, "consumer: %s did not read back as written\n", path);
        return 1;
    }
    printf("consumer: round trip through %s ok\n", path);
    return 0;
}
