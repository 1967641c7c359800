/**
 * @file ecatio.h
 * ecatio: reading and writing ECAT 7 (and reading ECAT 6) PET files.
 *
 * One include gives every public record and function. The header compiles as
 * C99 and as C++; every function has C linkage.
 *
 * Ownership: every block the library hands to a caller comes from malloc or
 * calloc, zero-filled when allocated; callers release it with free() unless a
 * function below says that another function releases it.
 *
 * Return values. Each family keeps to one convention. A failure of an image,
 * sinogram or toolbox function comes with a message (on stdout, a few on
 * stderr, or to the caller's function: EcatSetMessageSink()) unless the
 * function says otherwise, as EcatVersion() does. Every failure also leaves
 * a code for the calling thread, EcatLastError(), whether it printed or not.
 *
 * | functions | success | failure |
 * |---|---|---|
 * | image volumes and 3D sinograms: EcatOpen(), EcatSinoOpen(), EcatReadVolume_S16(), EcatReadVolume_FLOAT(), EcatSinoRead_S16(), EcatSinoRead_FLOAT() | a new record or array | null |
 * | image volumes and 3D sinograms: EcatReadVolumeInto_S16() and the other reads into a caller's array, EcatWriteVolume_S16(), EcatWriteVolume_FLOAT(), EcatClose(), EcatWriteSino_S16(), EcatWriteSino_FLOAT(), EcatGetCommInfoMainHeader(), EcatGetCommInfoSubHeader(), EcatGetSpecificInfoSubHeader(); EcatUeiCopy() and EcatSinoClose() always succeed | 1 | 0 |
 * | image volumes and 3D sinograms: EcatVersion(), EcatSinoVersion() | 6 or 7 (0: neither) | negative |
 * | matrix toolbox: the Write_ and Read_ functions; Bin_Scan3D() | the number of values written or read; the element's index | -1 |
 * | matrix layer: matrix_close(), matrix_find(), insert_mdir(), mh_update(), mat_write_main_header(), the subheader readers and writers, file_data_to_host() | 0 | -1 or non-zero |
 * | matrix layer: matrix_open(), matrix_create(); mat_enter() | a new handle; the new matrix's strtblk | null; negative |
 *
 * Counting. Volume numbers count from 0, frame and gate numbers from 1, bed
 * positions from 0, except where a call says otherwise:
 *
 * | call | counts from 0 | counts from 1 |
 * |---|---|---|
 * | EcatReadVolume_S16(), EcatReadVolume_FLOAT(), EcatWriteVolume_S16(), EcatWriteVolume_FLOAT() | volume v, in ascending frame (or gate) order | the frame (or gate) numbers in uei::rawlist |
 * | EcatSinoRead_S16(), EcatSinoRead_FLOAT() | bed | frame, gate |
 * | EcatWriteSino_S16(), EcatWriteSino_FLOAT() | frame, gate and bed: they write the matrix of frame + 1 and gate + 1 | - |
 * | mat_numcod(), ::ecat_matrix_address | data, bed | frame, plane, gate |
 *
 * Writers and records opened for reading: EcatWriteVolume_S16(),
 * EcatWriteVolume_FLOAT(), EcatWriteSino_S16() and EcatWriteSino_FLOAT() write
 * into the record's file whatever mode it was opened with. On a record from
 * mode "r" they replace (or add) the matrix in the file that was read, in
 * place; this is on purpose, for rewriting volumes of an existing file.
 * EcatWriteVolume_FLOAT() also sets the volume's scale in such a record, and
 * EcatClose() leaves the main header of such a file as it is.
 */
#ifndef ECATIO_H
#define ECATIO_H

#include <stdio.h>

/** @defgroup version Version
 * The version of the header and of the library.
 * @{ */
/** The version of this header; the build takes the project's version from
 * these lines, so the library, the ecat tool and the Python package report the
 * same. A caller compares ECATIO_VERSION with EcatLibraryVersion() to tell the
 * header it was built with from the library it runs with. */
#define ECATIO_VERSION_MAJOR 0
#define ECATIO_VERSION_MINOR 1
#define ECATIO_VERSION_PATCH 0
#define ECATIO_VERSION "0.1.0"
/** @} */

#if defined(_WIN32)
#define ECATIO_API
#elif defined(__GNUC__) || defined(__clang__)
#define ECATIO_API __attribute__((visibility("default")))
#else
#define ECATIO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @defgroup images Image volumes
 * Image and projection files as whole volumes, through a ::uei record. */
/** @defgroup sinograms 3D sinograms
 * 3D sinogram files segment by segment, through a ::uesi record. */
/** @defgroup toolbox Matrix toolbox
 * Segment and matrix readers and writers on a file the caller holds open. */
/** @defgroup matrix_layer Matrix layer
 * Files, directory, matrix numbers, and the on-disk headers as records. */
/** @defgroup messages Messages
 * Where the library's messages go. */
/** @defgroup errors Errors
 * Why the calling thread's last library call failed, as a code. */

/* ------------------------------------------------------------------------ */
/* On-disk headers, in host form.                                           */
/* ------------------------------------------------------------------------ */
/** @addtogroup matrix_layer
 * @{ */

/** The ECAT 7 main header (block 1) in host form. An ECAT 6 main header is
 * presented in this record too; fields ECAT 6 does not have are 0. Text fields
 * are fixed-width and not terminated when full. Times are seconds since
 * 1970-01-01 UTC, half-lives in s, lengths in cm. */
typedef struct ecat_main_header {
    char magic_number[14];
    char original_file_name[32];
    short sw_version;
    short system_type;
    short file_type;
    char serial_number[10];
    unsigned int scan_start_time; /**< seconds since 1970-01-01 UTC */
    char isotope_name[8];
    float isotope_halflife; /**< s */
    char radiopharmaceutical[32];
    float gantry_tilt;
    float gantry_rotation;
    float bed_elevation;
    float intrinsic_tilt;
    short wobble_speed;
    short transm_source_type;
    float distance_scanned;
    float transaxial_fov;
    short angular_compression;
    short coin_samp_mode;
    short axial_samp_mode;
    float ecat_calibration_factor;
    short calibration_units;
    short calibration_units_label;
    short compression_code;
    char study_type[12];
    char patient_id[16];
    char patient_name[32];
    char patient_sex;
    char patient_dexterity;
    float patient_age;
    float patient_height;
    float patient_weight;
    int patient_birth_date;
    char physician_name[32];
    char operator_name[32];
    char study_description[32];
    short acquisition_type;
    short patient_orientation;
    char facility_name[20];
    short num_planes;
    short num_frames;
    short num_gates;
    short num_bed_pos;
    float init_bed_position;
    float bed_position[15];
    float plane_separation; /**< cm */
    short lwr_sctr_thres;
    short lwr_true_thres;
    short upr_true_thres;
    char user_process_code[10];
    short acquisition_mode;
    float bin_size;
    float branching_fraction;
    unsigned int dose_start_time;
    float dosage;
    float well_counter_corr_factor;
    char data_units[32];
    short septa_state;
    short fill[6];
} ecat_main_header;

/** The image subheader (one block) in host form. Pixel sizes in cm, times in
 * ms; physical value = stored value * scale_factor. */
typedef struct ecat_image_subheader {
    short data_type;
    short num_dimensions;
    short x_dimension;
    short y_dimension;
    short z_dimension;
    float x_offset;
    float y_offset;
    float z_offset;
    float recon_zoom;
    float scale_factor;
    short image_min;
    short image_max;
    float x_pixel_size;
    float y_pixel_size;
    float z_pixel_size;
    int frame_duration;
    int frame_start_time;
    short filter_code;
    float x_resolution;
    float y_resolution;
    float z_resolution;
    float num_r_elements;
    float num_angles;
    float z_rotation_angle;
    float decay_corr_fctr;
    int processing_code;
    int gate_duration;
    int r_wave_offset;
    int num_accepted_beats;
    float filter_cutoff_frequency;
    float filter_resolution;
    float filter_ramp_slope;
    short filter_order;
    float filter_scatter_fraction;
    float filter_scatter_slope;
    char annotation[40];
    float mt_1_1, mt_1_2, mt_1_3;
    float mt_2_1, mt_2_2, mt_2_3;
    float mt_3_1, mt_3_2, mt_3_3;
    float rfilter_cutoff;
    float rfilter_resolution;
    short rfilter_code;
    short rfilter_order;
    float zfilter_cutoff;
    float zfilter_resolution;
    short zfilter_code;
    short zfilter_order;
    float mt_1_4, mt_2_4, mt_3_4;
    short scatter_type;
    short recon_type;
    short recon_views;
    short fill_cti[87];
    short fill_user[49];
} ecat_image_subheader;

/** The 3D sinogram subheader (two blocks) in host form. num_z_elements lists
 * the planes per segment group: entry 0 for segment 0, entry k for segments +k
 * and -k together; the first entry below 1 ends the list. */
typedef struct ecat_scan3d_subheader {
    short data_type;
    short num_dimensions;
    short num_r_elements;
    short num_angles;
    short corrections_applied;
    short num_z_elements[64];
    short ring_difference;
    short storage_order;
    short axial_compression;
    float x_resolution;
    float v_resolution;
    float z_resolution;
    float w_resolution;
    short fill_gate[6];
    int gate_duration;
    int r_wave_offset;
    int num_accepted_beats;
    float scale_factor;
    short scan_min;
    short scan_max;
    int prompts;
    int delayed;
    int multiples;
    int net_trues;
    float tot_avg_cor;
    float tot_avg_uncor;
    int total_coin_rate;
    int frame_start_time;
    int frame_duration;
    float loss_correction_fctr;
    short fill_cti[90];
    short fill_user[50];
    float uncor_singles[128];
} ecat_scan3d_subheader;

/** The attenuation subheader (one block) in host form; z_elements lists the
 * planes per segment group as num_z_elements does for sinograms. */
typedef struct ecat_attn_subheader {
    short data_type;
    short num_dimensions;
    short attenuation_type;
    short num_r_elements;
    short num_angles;
    short num_z_elements;
    short ring_difference;
    float x_resolution;
    float y_resolution;
    float z_resolution;
    float w_resolution;
    float scale_factor;
    float x_offset;
    float y_offset;
    float x_radius;
    float y_radius;
    float tilt_angle;
    float attenuation_coeff;
    float attenuation_min;
    float attenuation_max;
    float skull_thickness;
    short num_additional_atten_coeff;
    float additional_atten_coeff[8];
    float edge_finding_threshold;
    short storage_order;
    short span;
    short z_elements[64];
    short fill_cti[86];
    short fill_user[50];
} ecat_attn_subheader;

/** @} */

/* ------------------------------------------------------------------------ */
/* Matrix layer: files, directory, matrix numbers.                          */
/* ------------------------------------------------------------------------ */
/** @addtogroup matrix_layer
 * @{ */

/** One directory entry. Blocks count from 1; the subheader starts in block
 * strtblk and the matrix ends in block endblk. */
typedef struct ecat_dir_entry {
    int matnum;
    int strtblk;
    int endblk;
    int matstat; /**< 1: matrix present */
} ecat_dir_entry;

/** A directory entry in the in-memory list of an open file. */
typedef struct ecat_dir_node {
    int matnum;
    int strtblk;
    int endblk;
    int matstat;
    struct ecat_dir_node *next;
} ecat_dir_node;

/** The directory of an open file in file order: nmats nodes from first,
 * linked by next, the last with a null next. */
typedef struct ecat_dir_list {
    int nmats;
    ecat_dir_node *first;
} ecat_dir_list;

/** An open ECAT file from matrix_open() or matrix_create(), released with
 * matrix_close(). Callers may read the main header and the directory, and seek,
 * read and write fptr directly (byte positions are 64-bit). The directory list
 * grows through insert_mdir() only: the handle keeps it indexed. */
typedef struct ecat_matrix_file {
    char *fname;
    ecat_main_header *mhptr;
    ecat_dir_list *dirlist;
    FILE *fptr;
} ecat_matrix_file;

/** A decoded matrix number. Frames, planes and gates count from 1; data and
 * bed from 0. */
typedef struct ecat_matrix_address {
    int frame;
    int plane;
    int gate;
    int data;
    int bed;
} ecat_matrix_address;

/** Open an existing ECAT 6 or ECAT 7 file. mode 1 reads; mode 3 updates
 * (ECAT 7 only); mtype is unused (pass 0). Returns a new handle that the caller
 * releases with matrix_close(), or null on any failure, with its cause in
 * EcatLastError(); a file that is empty, not ECAT, damaged, or ECAT 6 asked
 * for update also gets one line on stdout. A handle in mode 3 holds an
 * exclusive advisory lock (flock) on the file until matrix_close(): a second
 * one, in this process or another, waits for it up to ECATIO_LOCK_WAIT_MS
 * milliseconds (environment; 10000 unless set) and is then refused with one
 * line. Readers take no lock. */
ECATIO_API ecat_matrix_file *matrix_open(const char *name, int mode, int mtype);
/** Create (or truncate) an ECAT 7 file with a copy of mh as main header and an
 * empty directory; mode is 2. Returns a new handle for matrix_close(), or null
 * on failure. The handle holds the write lock of matrix_open() mode 3, taken
 * before an existing file is emptied. */
ECATIO_API ecat_matrix_file *matrix_create(const char *name, int mode, ecat_main_header *mh);
/** Close the file and release the handle with its main header and directory
 * list. Returns 0, or -1 when the close failed or mptr is null. */
ECATIO_API int matrix_close(ecat_matrix_file *mptr);
/** Look matnum up in the directory of an open file. Returns 0 and fills
 * *entry (when not null), or -1 when the matrix is absent. */
ECATIO_API int matrix_find(ecat_matrix_file *mptr, int matnum, ecat_dir_entry *entry);
/** Pack frame, plane, gate, data and bed into an ECAT 7 matrix number. */
ECATIO_API int mat_numcod(int frame, int plane, int gate, int data, int bed);
/** Unpack a matrix number into *addr; the inverse of mat_numcod(). */
ECATIO_API int mat_numdoc(int matnum, ecat_matrix_address *addr);
/** Reserve blocks for a new matrix: its subheader block followed by nblks
 * blocks, placed after every block in use, and record it in the on-disk
 * directory. Returns the new matrix's strtblk, or a negative value on failure.
 * The in-memory directory is not changed (see insert_mdir()). */
ECATIO_API int mat_enter(FILE *fptr, ecat_main_header *mh, int matnum, int nblks);
/** The first half of mat_enter(): the blocks are placed and allocated on disk
 * (so a full disk fails here), but no directory entry is written. The caller
 * writes the subheader and data there, then mat_enter_reserved() writes the
 * entry, so that a failure on the way leaves the directory as it was.
 * Returns the new matrix's strtblk, or a negative value on failure. */
ECATIO_API int mat_reserve(FILE *fptr, ecat_main_header *mh, int matnum, int nblks);
/** The second half: the directory entry of a matrix whose blocks
 * mat_reserve() returned. Refused (a negative value) when the directory now
 * holds a present matrix of that number or claims any of those blocks, as
 * it does when another handle entered one meanwhile. Returns strtblk. */
ECATIO_API int mat_enter_reserved(FILE *fptr, ecat_main_header *mh, int matnum, int strtblk, int nblks);
/** Append a copy of entry to the in-memory directory list. Returns 0, or -1
 * on failure. */
ECATIO_API int insert_mdir(ecat_dir_entry entry, ecat_dir_list *list);
/** Bring the main header's counts up to date with the directory and write
 * the main header: num_frames and num_gates become the numbers of distinct
 * frames and gates (a header that says 0 gates for an ungated file keeps
 * 0), num_bed_pos the highest bed number. An empty directory leaves the
 * counts as they are. Returns 0 when written, -1 otherwise. */
ECATIO_API int mh_update(ecat_matrix_file *mptr);
/** Write mh as the main header (block 1) of the file. Returns 0 when written,
 * -1 otherwise. */
ECATIO_API int mat_write_main_header(FILE *fptr, ecat_main_header *mh);

/** Read the image subheader that starts in block strtblk into *sh; mh tells
 * the file's version (an ECAT 6 subheader is presented in the ECAT 7 record).
 * Returns 0 on success, non-zero on failure. */
ECATIO_API int mat_read_image_subheader(FILE *fptr, ecat_main_header *mh, int strtblk, ecat_image_subheader *sh);
/** As mat_read_image_subheader(), with one positioned read of the file behind
 * fptr: the stream's position and buffer stay as they were (output it still
 * holds is flushed first, so the bytes are the same), and threads may read
 * through one stream at once while none writes to it. Returns 0 on success,
 * non-zero on failure. */
ECATIO_API int mat_pread_image_subheader(FILE *fptr, ecat_main_header *mh, int strtblk, ecat_image_subheader *sh);
/** Present the image subheader held in block, the 512 bytes of a matrix's
 * first block as the file stores them, in *sh, as mat_read_image_subheader()
 * presents the one it reads; mh tells the file's version. For a caller that
 * reads the block itself, for instance in one read with the matrix's data,
 * which follows the block. Returns 0, or non-zero for a null block or sh. */
ECATIO_API int mat_decode_image_subheader(ecat_main_header *mh, const unsigned char *block, ecat_image_subheader *sh);
/** Write *sh as an ECAT 7 image subheader into block strtblk. Returns 0 when
 * written. */
ECATIO_API int mat_write_image_subheader(FILE *fptr, ecat_main_header *mh, int strtblk, ecat_image_subheader *sh);
/** Read the 3D sinogram subheader that starts in block strtblk into *sh.
 * Returns 0 on success, non-zero on failure. */
ECATIO_API int mat_read_Scan3D_subheader(FILE *fptr, ecat_main_header *mh, int strtblk, ecat_scan3d_subheader *sh);
/** Write *sh as a 3D sinogram subheader into blocks strtblk and strtblk + 1.
 * Returns 0 when written. */
ECATIO_API int mat_write_Scan3D_subheader(FILE *fptr, ecat_main_header *mh, int strtblk, ecat_scan3d_subheader *sh);
/** Read the attenuation subheader in block strtblk into *sh. Returns 0 on
 * success, non-zero on failure. */
ECATIO_API int mat_read_attn_subheader(FILE *fptr, ecat_main_header *mh, int strtblk, ecat_attn_subheader *sh);
/** Write *sh as an attenuation subheader into block strtblk. Returns 0 when
 * written. */
ECATIO_API int mat_write_attn_subheader(FILE *fptr, ecat_main_header *mh, int strtblk, ecat_attn_subheader *sh);

/** Turn nblks * 512 bytes of matrix data in place between file and host byte
 * order for data_type (2, 5, 6 or 7); the same call converts both ways.
 * Returns 0, or non-zero for a data type it does not know. */
ECATIO_API int file_data_to_host(void *buf, int nblks, int data_type);

/** Store val big-endian at buf + *pos and advance *pos by 2. */
ECATIO_API void bufWrite_s(short val, unsigned char *buf, int *pos);
/** Load the big-endian 16-bit value at buf + *pos into *val and advance *pos
 * by 2. */
ECATIO_API void bufRead_s(short *val, unsigned char *buf, int *pos);
/** Store val as a big-endian IEEE float at buf + *pos and advance *pos by 4. */
ECATIO_API void bufWrite_f(float val, unsigned char *buf, int *pos);
/** Load the big-endian IEEE float at buf + *pos into *val and advance *pos
 * by 4. */
ECATIO_API void bufRead_f(float *val, unsigned char *buf, int *pos);

/** @} */

/* ------------------------------------------------------------------------ */
/* Image volumes.                                                           */
/* ------------------------------------------------------------------------ */
/** @addtogroup images
 * @{ */

/** Sizes of an image record: voxels per row (x), rows per plane (y), planes
 * per volume (z, all beds included) and number of volumes (t). */
typedef struct uei_size {
    int x, y, z, t;
} uei_size;

/** Voxel sizes of an image record in mm; t is always 1. */
typedef struct uei_voxelsize {
    float x, y, z, t; /**< mm; t is 1.0 */
} uei_voxelsize;

/** Per-volume timing of an image record, size.t entries each, in directory
 * order. */
typedef struct uei_time {
    int *start;    /**< size.t values, ms */
    int *duration; /**< size.t values, ms */
} uei_time;

/** What the library knows of one image or projection file.
 *
 * Filled by EcatOpen() in mode "r"; in mode "w" only fname and mode are set and
 * the caller (usually through EcatUeiCopy()) fills the rest before writing.
 * Arrays of size.t entries (scale, time, rawlist) follow directory order;
 * volume v of the caller (0-based, ascending frame or gate order) sits at
 * position sortlist[v]. Callers may read and set every field between calls.
 * The record owns fname, proc_names, scale, time.start, time.duration, rawlist
 * and sortlist, all from malloc/calloc; EcatClose() releases all of them with
 * the record. */
typedef struct uei {
    char *fname;                   /**< the file, as given to EcatOpen() (heap copy) */
    uei_size size;                 /**< voxels per row, rows, planes; number of volumes */
    uei_voxelsize voxelsize;       /**< mm */
    float *scale;                  /**< per volume: stored value to value in unit */
    uei_time time;                 /**< per volume: frame start and duration, ms */
    int gated;                     /**< 1 when the volumes are the gates of one frame */
    int type;                      /**< ECAT file type: 7 PetVolume, 2 PetImage, 9 projection */
    char source_fname[200];        /**< file read; for a written file, the template */
    char mode[4];                  /**< "r" or "w" */
    int *rawlist;                  /**< per volume: frame (or gate) number */
    int *sortlist;                 /**< volume v of the caller is at position sortlist[v] */
    char radiopharmaceutical[200]; /**< tracer name */
    float isotope_halflife;        /**< s */
    /** The main header's ecat_calibration_factor when unit is "Bq/cc", else 1.
     * The readers never apply it: their values already come out in unit
     * (stored value times scale). EcatWriteVolume_FLOAT() converts with it
     * (see calibrated), and EcatClose() stores it in a written file. */
    float calibration_factor;
    char unit[128]; /**< "Bq/cc", "ECAT counts/sec", "Labels" or "Unknown" */
    /** 0 from EcatOpen(); only callers set it. It tells EcatWriteVolume_FLOAT()
     * which way to convert, when calibration_factor is positive: set, with unit
     * "Bq/cc", the values are divided by calibration_factor; 0, with any other
     * unit, they are multiplied by it; otherwise they are written as given. */
    char calibrated;
    char *proc_names;   /**< processing steps applied, each followed by a blank, or null */
    int proc_code;      /**< processing_code of the image subheaders */
    char data_kind[64]; /**< "IMAGE" or "PROJECTION" */
    /** s since 1970-01-01 UTC: the main header's unsigned field in a signed
     * int, so a scan after 2038-01-19 03:14:07 UTC comes out negative here;
     * (unsigned int)scan_start_time gives the seconds back. */
    int scan_start_time;
} uei;

/** Tell the ECAT version of a file from two header words: 6 (ECAT 6), 7
 * (ECAT 7), 0 (neither), or a negative code when the file cannot be examined
 * (-1 it cannot be opened, -2 to -5 a seek or read failed). Prints nothing. */
ECATIO_API int EcatVersion(const char *fname);
/** Open an image or projection file. Only the first character of mode
 * counts: "r" reads the file's description (ECAT 7 file types 7, 2 and 9, and
 * ECAT 6 images; a file whose every volume has a scale factor of exactly 1 is
 * a label map, unit "Labels"), "w" creates an empty PetVolume file to be written with
 * EcatWriteVolume_S16() or EcatWriteVolume_FLOAT() and finished by EcatClose().
 * No file stays open after the call. Returns a new record that the caller owns
 * until EcatClose(), or null after a message on stdout. */
ECATIO_API uei *EcatOpen(const char *fname, const char *mode);
/** Copy the description of src into dst: sizes, voxel sizes, volume lists,
 * timing, calibration, unit, radiopharmaceutical, processing and source_fname
 * (so that dst's file takes src's headers as templates). fname, type, mode,
 * data_kind and scan_start_time of dst are kept. dst gets its own copies of the
 * arrays; what it held before is released. Prints "ecat uei copy" on stdout.
 * Always returns 1. */
ECATIO_API int EcatUeiCopy(uei *src, uei *dst);
/** Read volume v (0-based, ascending frame or gate order) as a new array of
 * size.x * size.y * size.z 16-bit values, x fastest, then y, then plane, that
 * the caller releases with free(). Physical value = value * scale[sortlist[v]]
 * in unit; the call sets that scale when it had to requantise (plane-per-matrix
 * and multi-bed files, and matrices of floats or 32-bit integers). Returns
 * null after a message on stdout. */
ECATIO_API short *EcatReadVolume_S16(uei *u, int v);
/** Read volume v (0-based, ascending frame or gate order) as a new array of
 * size.x * size.y * size.z floats in unit, x fastest, then y, then plane, that
 * the caller releases with free(): each stored value times its matrix's scale
 * factor (a multi-bed volume: the beds blended, then requantised to one
 * scale). Sets scale[sortlist[v]] to 1. A label map
 * is read as ordinary data and its unit becomes "Unknown" (with a warning on
 * stdout). Returns null after a message on stdout. */
ECATIO_API float *EcatReadVolume_FLOAT(uei *u, int v);
/** Read planes first_plane .. first_plane + count - 1 (0-based) of volume v
 * as a new array of size.x * size.y * count floats, x fastest, that the
 * caller releases with free(): the same values as those planes of
 * EcatReadVolume_FLOAT(u, v), with the same effects on the record (scale 1,
 * a label map's unit becoming "Unknown"). Only those planes are read: their
 * matrices when the volume is one matrix per plane, their bytes when it is
 * one matrix (a multi-bed volume, whose beds blend, is read whole). A volume
 * or a plane range outside the record is refused (ECAT_ERROR_ARGUMENT) before
 * the file is opened. Returns null after a message on stdout. */
ECATIO_API float *EcatReadPlanes_FLOAT(uei *u, int v, int first_plane, int count);
/** Read volume v as EcatReadVolume_S16() does, into the caller's array dst
 * of count 16-bit values instead of a new one: the same values, scale set in
 * the record, messages and failures. A dst of fewer than size.x * size.y *
 * size.z values (or null) is refused with a message before anything is read.
 * Reusing one array across reads spares the cost of fresh memory. After a
 * failure the contents of dst are unspecified. Returns 1 on success, 0 after a
 * message on stdout. */
ECATIO_API int EcatReadVolumeInto_S16(uei *u, int v, short *dst, size_t count);
/** Read volume v as EcatReadVolume_FLOAT() does, into the caller's array dst
 * of count floats: the same values, effects on the record (scale 1, a label
 * map's unit becoming "Unknown"), messages and failures. A dst of fewer than
 * size.x * size.y * size.z values (or null) is refused with a message before
 * anything is read or changed. After a failure the contents of dst are
 * unspecified. Returns 1 on success, 0 after a message on stdout. */
ECATIO_API int EcatReadVolumeInto_FLOAT(uei *u, int v, float *dst, size_t count);
/** Write volume v of the record's file (opened with mode "w", or with "r" to
 * rewrite a volume in place): size.x * size.y * size.z
 * 16-bit values in host order, x fastest, stored with the scale
 * scale[sortlist[v]] (1 when not positive) as the matrix of frame (or gate)
 * rawlist[sortlist[v]]. The subheader of the same matrix in source_fname, when
 * there is one, is the template. The caller's data are left unchanged.
 * Returns 1 on success, 0 after a message on stdout. */
ECATIO_API int EcatWriteVolume_S16(uei *u, const short *data, int v);
/** Write volume v of the record's file (mode "w", or "r" in place) from
 * floats: a scale
 * spanning the 16-bit range is chosen and stored in scale[sortlist[v]], and
 * the requantised values are written as with EcatWriteVolume_S16(). When
 * calibration_factor is positive, the caller's array is converted in place
 * first: divided by it when calibrated is set and unit is "Bq/cc", multiplied
 * by it when calibrated is 0 and unit is anything else; the converted values
 * stay in the array. Returns 1 on success, 0 after a message on stdout. */
ECATIO_API int EcatWriteVolume_FLOAT(uei *u, float *data, int v);
/** End a record. For a record opened with mode "w" first write the file's
 * final main header, from the main header of source_fname (when it is an ECAT 7
 * file) with file type, plane count, calibration, radiopharmaceutical and
 * half-life from the record; fname must end in ".v" (PetVolume) or ".p"
 * (projection). The record and everything it owns are released in every case.
 * Returns 1 on success, 0 on failure (after a message on stdout) or for null. */
ECATIO_API int EcatClose(uei *u);

/** @} */

/* ------------------------------------------------------------------------ */
/* Matrix toolbox.                                                          */
/* ------------------------------------------------------------------------ */
/** @addtogroup toolbox
 * @{ */

/** Write one segment of a 3D sinogram matrix through an open handle of a
 * Short3dSinogram file. A new matrix is created with all other segments zero;
 * an existing one is merged, its values rescaled so one scale factor holds for
 * the whole matrix. sh gives the geometry (and, with scale_factor 1, asks to
 * keep the values as they are); the writer sets its scale_factor, scan_min,
 * scan_max and data_type. Returns the number of values written, or -1 after a
 * message on stdout. */
ECATIO_API int Write_Scan3D_Ecat7_S16(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, const short *data, int matnum,
                                      int segment);
/** Write one segment of a 3D sinogram matrix of floats (stored unscaled)
 * through an open handle of a Float3dSinogram file, creating or merging the
 * matrix as Write_Scan3D_Ecat7_S16() does. Returns the number of values
 * written, or -1 after a message on stdout. */
ECATIO_API int Write_Scan3D_Ecat7_FLOAT(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, const float *data,
                                        int matnum, int segment);
/** Write a whole 3D sinogram matrix, every segment in storage order (0, +1, -1,
 * +2, -2, ...), through an open handle; an existing matrix is overwritten in
 * place. Returns the number of values written, or -1 after a message on
 * stdout. */
ECATIO_API int Write_Full_Scan3D_Ecat7_S16(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, const short *data,
                                           int matnum);
/** Write a whole 3D sinogram matrix of floats, every segment in storage order,
 * through an open handle; an existing matrix is overwritten in place. Returns
 * the number of values written, or -1 after a message on stdout. */
ECATIO_API int Write_Full_Scan3D_Ecat7_FLOAT(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, const float *data,
                                             int matnum);
/** Write one segment of an attenuation matrix (floats, stored unscaled)
 * through an open handle of an AttenCor file, creating the matrix with other
 * segments zero or merging into it. Returns the number of values written, or
 * -1 after a message on stdout. */
ECATIO_API int Write_Atten_Ecat7(ecat_matrix_file *mptr, ecat_attn_subheader *ah, const float *data, int matnum,
                                 int segment);
/** Write a whole attenuation matrix, every segment in storage order, through
 * an open handle of an AttenCor file. Returns the number of values written, or
 * -1 after a message on stdout. */
ECATIO_API int Write_Full_Atten_Ecat7(ecat_matrix_file *mptr, ecat_attn_subheader *ah, const float *data, int matnum);
/** Write a float volume of ih's x, y and z dimensions as one 16-bit image
 * matrix through an open handle of a PetVolume file; ih->scale_factor of 1
 * keeps the values, anything else spreads them over the 16-bit range. The
 * writer sets ih's data_type, scale_factor, image_min and image_max. Returns
 * the number of values written, or -1 after a message on stdout. */
ECATIO_API int Write_Image_Ecat7(ecat_matrix_file *mptr, ecat_image_subheader *ih, const float *data, int matnum);
/** Read one segment of a Short3dSinogram matrix through an open handle into
 * out (which must hold the segment's values), each stored value times the
 * matrix's scale factor; *sh receives the matrix's subheader. Returns the
 * number of values stored, or -1 after a message on stdout. */
ECATIO_API int Read_Scan3D_Ecat7(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, short *out, int matnum,
                                 int segment);
/** Read one segment of a Float3dSinogram matrix through an open handle into
 * out, scaled by the matrix's scale factor; *sh receives the matrix's
 * subheader. Returns the number of values stored, or -1 after a message on
 * stdout. */
ECATIO_API int Read_Scan3D_Ecat7_FLOAT(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, float *out, int matnum,
                                       int segment);
/** Read one segment of an attenuation matrix through an open handle into out,
 * scaled by the matrix's scale factor; *ah receives its subheader. Returns the
 * number of values stored, or -1 after a message on stdout. */
ECATIO_API int Read_Atten_Ecat7(ecat_matrix_file *mptr, ecat_attn_subheader *ah, float *out, int matnum, int segment);
/** Read a whole image matrix of a PetVolume or PetImage file through an open
 * handle into out as floats (stored value times scale factor); *ih receives
 * its subheader. Returns x * y * z of the matrix, or -1 after a message on
 * stdout. */
ECATIO_API int Read_Image_Ecat7(ecat_matrix_file *mptr, ecat_image_subheader *ih, float *out, int matnum);
/** Index, counted from 0, of the sinogram element of rings ring_a and ring_b,
 * radial bin and view, for a caller's table of 2 * num_pairs + 1 segments in
 * storage order (ring differences rd_min..rd_max, ring sums
 * plane_first..plane_last per segment); plane_major non-zero for plane by
 * plane order, 0 for view by view. Returns -1 when no segment holds the ring
 * difference; nothing else is checked. */
ECATIO_API int Bin_Scan3D(int ring_a, int ring_b, int bin, int view, int num_bins, int num_views, int num_pairs,
                          int plane_major, const int *rd_min, const int *rd_max, const int *plane_first,
                          const int *plane_last);

/** @} */

/* ------------------------------------------------------------------------ */
/* 3D sinograms.                                                            */
/* ------------------------------------------------------------------------ */
/** @addtogroup sinograms
 * @{ */

/** Per-matrix values of a sinogram file, one node per directory entry, in
 * directory order. Times in ms. Every node is a calloc() block owned by the
 * uesi record that lists it. */
typedef struct scan3DSub {
    struct scan3DSub *next; /**< following node, null in the last */
    int gate_duration;      /**< ms */
    int r_wave_offset;      /**< 0 after EcatSinoOpen(), though the file holds it */
    int num_accepted_beats; /**< 0 after EcatSinoOpen(), though the file holds it */
    /** 0 after EcatSinoOpen() and the gatherers, though the file holds it:
     * EcatSinoRead_S16() and EcatSinoRead_FLOAT() apply each matrix's own scale
     * factor, and mat_read_Scan3D_subheader() reads it. EcatWriteSino_S16() and
     * EcatWriteSino_FLOAT() do not use it either: they store values as given. */
    float scale_factor;
    short scan_min;
    short scan_max;
    int prompts;
    int delayed;
    int multiples;
    int net_trues;
    float tot_avg_cor;
    float tot_avg_uncor;
    int total_coin_rate;
    int frame_start_time; /**< ms */
    int frame_duration;   /**< ms */
    float loss_correction_fctr;
    float uncor_singles[128];
} scan3DSub;

/** What the library knows of one 3D sinogram file: a copy of its main header
 * (file_type as text, "Short3dSinogram" or "Float3dSinogram"), the geometry of
 * its first matrix and one scan3DSub node per matrix (scan3DSub_first to
 * scan3DSub_last). The record owns fname and every node; EcatSinoFree()
 * releases them. A record made with mode "w" must be filled by the caller
 * (header copy, geometry and one node per matrix position) before segments are
 * written. */
typedef struct uesi {
    char *fname;  /**< the file, as given to EcatSinoOpen() (heap copy) */
    char mode[4]; /**< "r" or "w" */

    char magic_number[14];
    char original_file_name[32];
    short sw_version;
    short system_type;
    char file_type[32]; /**< "Short3dSinogram" or "Float3dSinogram" */
    char serial_number[10];
    unsigned int scan_start_time;
    char isotope_name[8];
    float isotope_halflife;
    char radiopharmaceutical[32];
    float gantry_tilt;
    float gantry_rotation;
    float bed_elevation;
    float intrinsic_tilt;
    short wobble_speed;
    short transm_source_type;
    float distance_scanned;
    float transaxial_fov;
    short angular_compression;
    short coin_samp_mode;
    short axial_samp_mode;
    float ecat_calibration_factor;
    short calibration_units;
    short calibration_units_label;
    short compression_code;
    char study_type[12];
    char patient_id[16];
    char patient_name[32];
    char patient_sex;
    char patient_dexterity;
    float patient_age;
    float patient_height;
    float patient_weight;
    int patient_birth_date;
    char physician_name[32];
    char operator_name[32];
    char study_description[32];
    short acquisition_type;
    short patient_orientation;
    char facility_name[20];
    short num_planes;
    short num_frames;
    short num_gates;
    short num_bed_pos;
    float init_bed_position;
    float bed_position[15];
    float plane_separation;
    short lwr_sctr_thres;
    short lwr_true_thres;
    short upr_true_thres;
    char user_process_code[10];
    short acquisition_mode;
    float bin_size;
    float branching_fraction;
    unsigned int dose_start_time;
    float dosage;
    float well_counter_corr_factor;
    char data_units[32];
    short septa_state;

    short data_type;
    short num_dimensions;
    short num_r_elements;
    short num_angles;
    short corrections_applied;
    short num_z_elements[64];
    short ring_difference;
    short storage_order;
    short axial_compression;
    float x_resolution;
    float v_resolution;
    float z_resolution;
    float w_resolution;

    scan3DSub *scan3DSub_first; /**< first per-matrix node, or null */
    scan3DSub *scan3DSub_last;  /**< last per-matrix node, or null */
} uesi;

/** Fill u's copy of the main header of the 3D sinogram file at path (file
 * types 11 and 14; one series of frames, gates or beds only). Returns 1, or 0
 * on failure (with a message, except when the file cannot be opened). */
ECATIO_API int EcatGetCommInfoMainHeader(const char *path, uesi *u);
/** Fill u's geometry from the subheader of the file's first matrix. Returns 1,
 * or 0 on failure. */
ECATIO_API int EcatGetCommInfoSubHeader(const char *path, uesi *u);
/** Append one scan3DSub node per directory entry of the file to u's list (in
 * directory order). Returns 1, or 0 on failure; nodes appended before a
 * failure stay in the list. */
ECATIO_API int EcatGetSpecificInfoSubHeader(const char *path, uesi *u);
/** Open a 3D sinogram file. Only the first character of mode counts: "r"
 * reads the file's description, "w" creates an empty ECAT 7 file for
 * EcatWriteSino_S16() or EcatWriteSino_FLOAT(). No file stays open after the
 * call. Returns a new record owned by the caller, or null after a message on
 * stdout. */
ECATIO_API uesi *EcatSinoOpen(const char *path, const char *mode);
/** As EcatVersion(): 6, 7, 0 or a negative code; prints a message when the
 * file cannot be opened. */
ECATIO_API int EcatSinoVersion(const char *path);
/** Release the record, its fname and every node; null is accepted. Prints two
 * lines per node on stdout. */
ECATIO_API void EcatSinoFree(uesi *u);
/** Release a record opened with mode "r" (as EcatSinoFree()); a record opened
 * with mode "w" is left to its caller. Always returns 1. */
ECATIO_API int EcatSinoClose(uesi *u);
/** One segment (0, +1, -1, ...) of the matrix of bed, gate and frame of a
 * Short3dSinogram file as a new array of 16-bit values that the caller
 * releases with free(). frame and gate count from 1, bed from 0; only one of
 * them may select beyond the first. The array holds
 * EcatSinoSegmentLength(u, segment) values: each stored value times the
 * matrix's scale factor, saturated to 16 bits. Returns null after a message on
 * stdout. */
ECATIO_API short *EcatSinoRead_S16(uesi *u, int segment, int bed, int gate, int frame);
/** One segment of the matrix of bed, gate and frame of a Float3dSinogram file
 * as a new float array that the caller releases with free(). frame and gate
 * count from 1, bed from 0. The array holds EcatSinoSegmentLength(u, segment)
 * values, each stored value times the matrix's scale factor. Returns null
 * after a message on stdout. */
ECATIO_API float *EcatSinoRead_FLOAT(uesi *u, int segment, int bed, int gate, int frame);
/** Read one segment as EcatSinoRead_S16() does, into the caller's array dst
 * of count 16-bit values instead of a new one: the same values, messages and
 * failures. A dst of fewer values than the segment holds
 * (EcatSinoSegmentLength(u, segment) in a record from EcatSinoOpen()), or null, is refused
 * with a message before any data are read. After a failure the contents of dst
 * are unspecified. Returns 1 on success, 0 after a message on stdout. */
ECATIO_API int EcatSinoReadInto_S16(uesi *u, int segment, int bed, int gate, int frame, short *dst, size_t count);
/** Read one segment as EcatSinoRead_FLOAT() does, into the caller's array dst
 * of count floats, under the rules of EcatSinoReadInto_S16(). Returns 1 on
 * success, 0 after a message on stdout. */
ECATIO_API int EcatSinoReadInto_FLOAT(uesi *u, int segment, int bed, int gate, int frame, float *dst, size_t count);
/** Number of values of segment in u's geometry (that of the file's first
 * matrix, which every read checks its matrix against): the length of the
 * arrays of EcatSinoRead_S16() and EcatSinoRead_FLOAT(), and the number of
 * values EcatWriteSino_S16() and EcatWriteSino_FLOAT() take. Segment 0 holds
 * num_r_elements * num_angles * num_z_elements[0] values; +k and -k hold half
 * of num_r_elements * num_angles * num_z_elements[k] each, rounded down.
 * Returns 0 for a segment the geometry gives no values, -1 for a null record,
 * a segment of 64 or more in magnitude, or a count beyond an int. Prints
 * nothing. */
ECATIO_API int EcatSinoSegmentLength(const uesi *u, int segment);
/** Write one segment of the matrix of frame + 1, gate + 1 and bed (all three
 * counted from 0 here) of a Short3dSinogram file from u's header copy,
 * geometry and the scan3DSub node of that matrix; the first segment of a
 * matrix creates it with all other segments zero. data holds
 * EcatSinoSegmentLength(u, segment) values, stored as given. The record is
 * only read, and may come from mode "r": the segment then replaces its place
 * in the file that was read. Returns 1 on success, 0 after a message on
 * stdout. */
ECATIO_API int EcatWriteSino_S16(uesi *u, const short *data, int segment, int bed, int gate, int frame);
/** Write one segment of floats as EcatWriteSino_S16() does, into a
 * Float3dSinogram file. Returns 1 on success, 0 after a message on stdout. */
ECATIO_API int EcatWriteSino_FLOAT(uesi *u, const float *data, int segment, int bed, int gate, int frame);

/** @} */

/* ------------------------------------------------------------------------ */
/* Messages.                                                                */
/* ------------------------------------------------------------------------ */
/** @addtogroup messages
 * @{ */

/** The stream a message would have been printed on. */
#define ECAT_MESSAGE_STDOUT 1 /**< the message is a printf on stdout (or a puts) */
#define ECAT_MESSAGE_STDERR 2 /**< the message is an fprintf on stderr */

/** Receives one message in place of its print: stream is ECAT_MESSAGE_STDOUT
 * or ECAT_MESSAGE_STDERR, text the exact bytes the library would have printed
 * there (with the trailing newline where the print has one; a few messages
 * have none). text lives only for the call. The sink must not call back into
 * the library. */
typedef void (*EcatMessageSink)(void *context, int stream, const char *text);

/** Send the messages of the calling thread's library calls to sink instead of
 * printing them; context is passed back unchanged. A null sink restores the
 * prints. The setting belongs to the calling thread alone: other threads keep
 * theirs (by default none, so they print), which lets a caller collect the
 * messages of one call while other threads run calls of their own. */
ECATIO_API void EcatSetMessageSink(EcatMessageSink sink, void *context);

/** The calling thread's sink and context as EcatSetMessageSink() last set
 * them (null and null when none is set), so that code which installs a sink
 * for a while can put back the one it found. Either pointer may be null. */
ECATIO_API void EcatGetMessageSink(EcatMessageSink *sink, void **context);

/** @} */

/* ------------------------------------------------------------------------ */
/* Errors.                                                                  */
/* ------------------------------------------------------------------------ */
/** @addtogroup errors
 * @{ */

/** Why a call failed. The values are stable: new codes are added at the end,
 * and a caller treats a code it does not know as ECAT_ERROR_OTHER. */
typedef enum ecat_error_code {
    ECAT_OK = 0,                /**< the last call succeeded */
    ECAT_ERROR_ARGUMENT = 1,    /**< an argument the call refuses: a null pointer, a volume, segment or mode out of
                                     range, a caller's array too small, a record that lacks what the call needs */
    ECAT_ERROR_OPEN = 2,        /**< a file cannot be opened or created (absent, no permission, ...) */
    ECAT_ERROR_NOT_ECAT = 3,    /**< the file is not an ECAT 6 or ECAT 7 file */
    ECAT_ERROR_UNSUPPORTED = 4, /**< an ECAT file, or a request on one, of a kind the call does not handle: its file
                                     type or data type, several series at once, an ECAT 6 file for update */
    ECAT_ERROR_DAMAGED = 5,     /**< the file contradicts itself or ends early: a matrix its directory or header
                                     promises is missing or short, a header value that is not a finite number, a
                                     read that fails */
    ECAT_ERROR_WRITE = 6,       /**< writing a file failed (disk full, a seek or flush that failed, ...) */
    ECAT_ERROR_MEMORY = 7,      /**< memory ran out */
    ECAT_ERROR_OTHER = 8        /**< a failure without a more precise code */
} ecat_error_code;

/** The code of the calling thread's last library call. Every function that can
 * fail sets it when it returns: ECAT_OK on success, a code other than ECAT_OK
 * on failure. A function that only computes (mat_numcod(), mat_numdoc(),
 * bufRead_s() and the other buffer helpers, Bin_Scan3D(),
 * EcatSinoSegmentLength()), EcatSinoFree() and EcatSinoClose(), which cannot
 * fail, the message functions and the three error functions leave it as it
 * is. matrix_find() reports an absent matrix as an
 * answer, with ECAT_OK. EcatUeiCopy() always returns 1 but sets
 * ECAT_ERROR_MEMORY when its copies of the volume lists could not be made.
 * EcatVersion() and EcatSinoVersion() succeed with 0 for a file that is not
 * ECAT. The code belongs to the thread: calls on other threads do not change
 * it. */
ECATIO_API ecat_error_code EcatLastError(void);

/** The message of the calling thread's last failure: the first line of the
 * failure message that the library printed (or passed to the sink), without
 * the blanks and line end around it; for a failure that prints nothing (the
 * matrix layer's, mostly) a description of the library's own, such as the
 * system's reason a file could not be opened. "" after a success. The text
 * stays valid until the thread's next library call. */
ECATIO_API const char *EcatLastErrorMessage(void);

/** A fixed English description of code, such as "not an ECAT file"; for a
 * value that is not a code, that of ECAT_ERROR_OTHER. */
ECATIO_API const char *EcatErrorString(ecat_error_code code);

/** @} */

/** @addtogroup version
 * @{ */
/** The version of the library that runs, ECATIO_VERSION as it was built. */
ECATIO_API const char *EcatLibraryVersion(void);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* ECATIO_H */
