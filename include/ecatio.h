/*
 * ecatio: reading and writing ECAT 7 (and reading ECAT 6) PET files.
 *
 * One include gives every public record and function. The header compiles as
 * C99 and as C++; every function has C linkage.
 *
 * Ownership: every block the library hands to a caller comes from malloc or
 * calloc, zero-filled when allocated; callers release it with free() unless a
 * function below says that another function releases it.
 */
#ifndef ECATIO_H
#define ECATIO_H

#include <stdio.h>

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

/* ------------------------------------------------------------------------ */
/* On-disk headers, in host form.                                           */
/* ------------------------------------------------------------------------ */

/* The ECAT 7 main header (block 1). An ECAT 6 main header is presented in
 * this record too; fields ECAT 6 does not have are 0. */
typedef struct ecat_main_header {
    char magic_number[14];
    char original_file_name[32];
    short sw_version;
    short system_type;
    short file_type;
    char serial_number[10];
    unsigned int scan_start_time; /* seconds since 1970-01-01 UTC */
    char isotope_name[8];
    float isotope_halflife; /* s */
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
    float plane_separation; /* cm */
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

/* The image subheader (one block). Pixel sizes in cm, times in ms. */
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

/* The 3D sinogram subheader (two blocks). */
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

/* The attenuation subheader (one block). */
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

/* ------------------------------------------------------------------------ */
/* Matrix layer: files, directory, matrix numbers.                          */
/* ------------------------------------------------------------------------ */

/* One directory entry. Blocks count from 1; the subheader is in strtblk. */
typedef struct ecat_dir_entry {
    int matnum;
    int strtblk;
    int endblk;
    int matstat; /* 1: matrix present */
} ecat_dir_entry;

typedef struct ecat_dir_node {
    int matnum;
    int strtblk;
    int endblk;
    int matstat;
    struct ecat_dir_node *next;
} ecat_dir_node;

/* The directory in file order (null-terminated list). */
typedef struct ecat_dir_list {
    int nmats;
    ecat_dir_node *first;
} ecat_dir_list;

/* An open ECAT file. Callers may seek, read and write fptr directly. */
typedef struct ecat_matrix_file {
    char *fname;
    ecat_main_header *mhptr;
    ecat_dir_list *dirlist;
    FILE *fptr;
} ecat_matrix_file;

/* Frames, planes and gates count from 1; data and bed from 0. */
typedef struct ecat_matrix_address {
    int frame;
    int plane;
    int gate;
    int data;
    int bed;
} ecat_matrix_address;

/* Open an existing file: mode 1 reads, mode 3 updates (ECAT 7 only); mtype
 * is unused (pass 0). Returns null on any failure and prints nothing. */
ECATIO_API ecat_matrix_file *matrix_open(const char *name, int mode, int mtype);
/* Create (or truncate) a file with a copy of mh and an empty directory; mode
 * is 2. Returns null on failure. */
ECATIO_API ecat_matrix_file *matrix_create(const char *name, int mode, ecat_main_header *mh);
/* Close the file and free the handle with its main header and directory. */
ECATIO_API int matrix_close(ecat_matrix_file *mptr);
/* 0 and *entry filled when matnum is in the directory, -1 otherwise. */
ECATIO_API int matrix_find(ecat_matrix_file *mptr, int matnum, ecat_dir_entry *entry);
ECATIO_API int mat_numcod(int frame, int plane, int gate, int data, int bed);
ECATIO_API int mat_numdoc(int matnum, ecat_matrix_address *addr);
/* Reserve nblks blocks after the subheader block for a new matrix and record
 * it in the on-disk directory. Returns its strtblk, or a negative value. */
ECATIO_API int mat_enter(FILE *fptr, ecat_main_header *mh, int matnum, int nblks);
ECATIO_API int insert_mdir(ecat_dir_entry entry, ecat_dir_list *list);
/* Raise frame/gate/bed counts to what the directory holds, write block 1. */
ECATIO_API int mh_update(ecat_matrix_file *mptr);
ECATIO_API int mat_write_main_header(FILE *fptr, ecat_main_header *mh);

/* Subheader readers return 0 on success; for an ECAT 6 file (known from mh)
 * the image subheader is presented in the ECAT 7 record. Writers write ECAT 7
 * and return 0 when written. */
ECATIO_API int mat_read_image_subheader(FILE *fptr, ecat_main_header *mh, int strtblk,
                                        ecat_image_subheader *sh);
ECATIO_API int mat_write_image_subheader(FILE *fptr, ecat_main_header *mh, int strtblk,
                                         ecat_image_subheader *sh);
ECATIO_API int mat_read_Scan3D_subheader(FILE *fptr, ecat_main_header *mh, int strtblk,
                                         ecat_scan3d_subheader *sh);
ECATIO_API int mat_write_Scan3D_subheader(FILE *fptr, ecat_main_header *mh, int strtblk,
                                          ecat_scan3d_subheader *sh);
ECATIO_API int mat_read_attn_subheader(FILE *fptr, ecat_main_header *mh, int strtblk,
                                       ecat_attn_subheader *sh);
ECATIO_API int mat_write_attn_subheader(FILE *fptr, ecat_main_header *mh, int strtblk,
                                        ecat_attn_subheader *sh);

/* Turn nblks * 512 bytes in place between file and host byte order. Returns
 * 0, or non-zero for a data type it does not know. */
ECATIO_API int file_data_to_host(void *buf, int nblks, int data_type);

/* Big-endian values at buf + *pos; *pos advances by the value's size. */
ECATIO_API void bufWrite_s(short val, unsigned char *buf, int *pos);
ECATIO_API void bufRead_s(short *val, unsigned char *buf, int *pos);
ECATIO_API void bufWrite_f(float val, unsigned char *buf, int *pos);
ECATIO_API void bufRead_f(float *val, unsigned char *buf, int *pos);

/* ------------------------------------------------------------------------ */
/* Image volumes.                                                           */
/* ------------------------------------------------------------------------ */

typedef struct uei_size {
    int x, y, z, t;
} uei_size;

typedef struct uei_voxelsize {
    float x, y, z, t; /* mm; t is 1.0 */
} uei_voxelsize;

typedef struct uei_time {
    int *start;    /* size.t values, ms */
    int *duration; /* size.t values, ms */
} uei_time;

/* What the library knows of one image or projection file. Arrays of size.t
 * entries follow directory order; volume v of the caller is at sortlist[v].
 * The record owns fname, proc_names, scale, time.start, time.duration,
 * rawlist and sortlist; EcatClose releases all of them and the record. */
typedef struct uei {
    char *fname;
    uei_size size;
    uei_voxelsize voxelsize;
    float *scale;
    uei_time time;
    int gated;
    int type;
    char source_fname[200];
    char mode[4];
    int *rawlist;
    int *sortlist;
    char radiopharmaceutical[200];
    float isotope_halflife;
    float calibration_factor;
    char unit[128];
    char calibrated;
    char *proc_names;
    int proc_code;
    char data_kind[64];
    int scan_start_time;
} uei;

/* 6 (ECAT 6), 7 (ECAT 7), 0 (neither) or a negative code. */
ECATIO_API int EcatVersion(const char *fname);
/* mode "r" reads a file's description, "w" creates an empty PetVolume file.
 * Returns a new record owned by the caller until EcatClose, or null. */
ECATIO_API uei *EcatOpen(const char *fname, const char *mode);
/* Copy the description of src into dst. Always 1. */
ECATIO_API int EcatUeiCopy(uei *src, uei *dst);
/* Volume v (0-based, ascending frame or gate order) as a new array of
 * size.x * size.y * size.z values, or null. */
ECATIO_API short *EcatReadVolume_S16(uei *u, int v);
ECATIO_API float *EcatReadVolume_FLOAT(uei *u, int v);
/* 1 on success, 0 on failure. The caller's data are left unchanged. */
ECATIO_API int EcatWriteVolume_S16(uei *u, const short *data, int v);
ECATIO_API int EcatWriteVolume_FLOAT(uei *u, const float *data, int v);
/* Finish a written file and release the record with everything it owns.
 * 1 on success, 0 on failure or for null. */
ECATIO_API int EcatClose(uei *u);

/* ------------------------------------------------------------------------ */
/* Matrix toolbox.                                                          */
/* ------------------------------------------------------------------------ */

/* Writers return the number of values written, readers the number of values
 * stored in out; both return -1 on failure. */
ECATIO_API int Write_Scan3D_Ecat7_S16(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh,
                                      const short *data, int matnum, int segment);
ECATIO_API int Write_Scan3D_Ecat7_FLOAT(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh,
                                        const float *data, int matnum, int segment);
ECATIO_API int Write_Full_Scan3D_Ecat7_S16(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh,
                                           const short *data, int matnum);
ECATIO_API int Write_Full_Scan3D_Ecat7_FLOAT(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh,
                                             const float *data, int matnum);
ECATIO_API int Write_Atten_Ecat7(ecat_matrix_file *mptr, ecat_attn_subheader *ah,
                                 const float *data, int matnum, int segment);
ECATIO_API int Write_Full_Atten_Ecat7(ecat_matrix_file *mptr, ecat_attn_subheader *ah,
                                      const float *data, int matnum);
ECATIO_API int Write_Image_Ecat7(ecat_matrix_file *mptr, ecat_image_subheader *ih,
                                 const float *data, int matnum);
ECATIO_API int Read_Scan3D_Ecat7(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, short *out,
                                 int matnum, int segment);
ECATIO_API int Read_Scan3D_Ecat7_FLOAT(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh,
                                       float *out, int matnum, int segment);
ECATIO_API int Read_Atten_Ecat7(ecat_matrix_file *mptr, ecat_attn_subheader *ah, float *out,
                                int matnum, int segment);
ECATIO_API int Read_Image_Ecat7(ecat_matrix_file *mptr, ecat_image_subheader *ih, float *out,
                                int matnum);
/* Index of one sinogram element for a caller's segment table, or -1. */
ECATIO_API int Bin_Scan3D(int ring_a, int ring_b, int bin, int view, int num_bins, int num_views,
                          int num_pairs, int plane_major, const int *rd_min, const int *rd_max,
                          const int *plane_first, const int *plane_last);

/* ------------------------------------------------------------------------ */
/* 3D sinograms.                                                            */
/* ------------------------------------------------------------------------ */

/* Per-matrix values of a sinogram file, one node per directory entry. */
typedef struct scan3DSub {
    struct scan3DSub *next;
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
    float uncor_singles[128];
} scan3DSub;

/* What the library knows of one 3D sinogram file: a copy of its main header
 * (file_type as text), the geometry of its first matrix and one node per
 * matrix. The record owns fname and every node. */
typedef struct uesi {
    char *fname;
    char mode[4];

    char magic_number[14];
    char original_file_name[32];
    short sw_version;
    short system_type;
    char file_type[32];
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

    scan3DSub *scan3DSub_first;
    scan3DSub *scan3DSub_last;
} uesi;

/* Gatherers: 1 on success, 0 on failure. */
ECATIO_API int EcatGetCommInfoMainHeader(const char *path, uesi *u);
ECATIO_API int EcatGetCommInfoSubHeader(const char *path, uesi *u);
ECATIO_API int EcatGetSpecificInfoSubHeader(const char *path, uesi *u);
/* mode "r" reads a sinogram file's description, "w" creates an empty file.
 * Returns a new record owned by the caller, or null. */
ECATIO_API uesi *EcatSinoOpen(const char *path, const char *mode);
ECATIO_API int EcatSinoVersion(const char *path);
/* Release the record, its fname and every node; null is accepted. */
ECATIO_API void EcatSinoFree(uesi *u);
ECATIO_API int EcatSinoClose(uesi *u);
/* One segment of one matrix as a new array, or null. frame and gate count
 * from 1, bed from 0. */
ECATIO_API short *EcatSinoRead_S16(uesi *u, int segment, int bed, int gate, int frame);
ECATIO_API float *EcatSinoRead_FLOAT(uesi *u, int segment, int bed, int gate, int frame);
/* Write one segment; frame, gate and bed count from 0. 1 on success, 0. */
ECATIO_API int EcatWriteSino_S16(uesi *u, const short *data, int segment, int bed, int gate,
                                 int frame);
ECATIO_API int EcatWriteSino_FLOAT(uesi *u, const float *data, int segment, int bed, int gate,
                                   int frame);

#ifdef __cplusplus
}
#endif

#endif /* ECATIO_H */
