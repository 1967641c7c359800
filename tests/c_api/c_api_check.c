/* Built as C99 against the shared library: the public header must stay valid
 * C, and a C caller must be able to create, reopen and index a file. */
#include "ecatio.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "c_api_check.v";
    ecat_main_header mh;
    ecat_matrix_file *mf;
    ecat_matrix_address a;
    int matnum = mat_numcod(1, 1, 1, 0, 0);

    if (matnum != 16842753) {
        fprintf(stderr, "mat_numcod gave %d\n", matnum);
        return 1;
    }
    mat_numdoc(matnum, &a);
    if (a.frame != 1 || a.plane != 1 || a.gate != 1 || a.data != 0 || a.bed != 0) {
        fprintf(stderr, "mat_numdoc is not the inverse of mat_numcod\n");
        return 1;
    }

    memset(&mh, 0, sizeof mh);
    mh.sw_version = 72;
    mh.file_type = 7;
    mf = matrix_create(path, 2, &mh);
    if (mf == NULL) {
        fprintf(stderr, "matrix_create failed for %s\n", path);
        return 1;
    }
    matrix_close(mf);

    mf = matrix_open(path, 1, 0);
    if (mf == NULL || mf->mhptr->file_type != 7 || mf->dirlist->nmats != 0) {
        fprintf(stderr, "matrix_open did not read back the new file\n");
        return 1;
    }
    matrix_close(mf);

    /* A C caller asks why a call failed, and which library it runs. */
    if (EcatOpen("c_api_check.absent.v", "r") != NULL || EcatLastError() != ECAT_ERROR_OPEN ||
        strstr(EcatLastErrorMessage(), "c_api_check.absent.v") == NULL) {
        fprintf(stderr, "a missing file did not leave ECAT_ERROR_OPEN (%d: %s)\n", (int)EcatLastError(),
                EcatLastErrorMessage());
        return 1;
    }
    mf = matrix_open(path, 1, 0);
    if (mf == NULL || EcatLastError() != ECAT_OK || strcmp(EcatLastErrorMessage(), "") != 0) {
        fprintf(stderr, "a success did not clear the last error\n");
        return 1;
    }
    matrix_close(mf);
    if (strcmp(EcatLibraryVersion(), ECATIO_VERSION) != 0 || strlen(EcatErrorString(ECAT_ERROR_NOT_ECAT)) == 0) {
        fprintf(stderr, "library %s, header %s\n", EcatLibraryVersion(), ECATIO_VERSION);
        return 1;
    }
    puts("c api ok");
    return 0;
}
