/* Marshalling engine: packet records described by static descriptor trees,
 * encoded little-endian without gaps or tags into packet-buffer chains and
 * decoded back; plus the growable arrays that records use for every
 * variable-length field. */
#ifndef HURO_MARSHALLING_H
#define HURO_MARSHALLING_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "huro_psb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum huro_type_id {
    HURO_TYPE_VOID = 0,
    HURO_TYPE_INT8 = 1,
    HURO_TYPE_INT16 = 2,
    HURO_TYPE_INT32 = 3,
    HURO_TYPE_INT64 = 4,
    HURO_TYPE_INT128 = 5,
    HURO_TYPE_FLOAT = 6,
    HURO_TYPE_DOUBLE = 7,
    HURO_TYPE_V4_IPADDR = 8,
    HURO_TYPE_V6_IPADDR = 9,
    HURO_TYPE_POINTER = 10,
    HURO_TYPE_REFERENCE = 11,
    HURO_TYPE_STRING = 12,
    HURO_TYPE_STRUCT = 13,
    HURO_TYPE_FIXED_BYTES = 14,
    HURO_TYPE_VAR_BYTES = 15,
    HURO_TYPE_BYTES_WITH_NIL = 16,
    HURO_TYPE_DYNAMIC_BYTES = 17,
    HURO_TYPE_DYNAMIC_STRING = 18,
    HURO_TYPE_FIXED_ARRAY = 19,
    HURO_TYPE_VAR_ARRAY = 20,
    HURO_TYPE_DYNAMIC_ARRAY = 21,
} huro_type_id;

/* One node of a descriptor tree; immutable static data. Offsets are byte
 * offsets: `obj_addr` from the enclosing record's base to the field,
 * `count_var_addr` from the same base to the u16 count of a VAR_* field. */
typedef struct _____type_info {
    huro_type_id type_id;
    uint32_t obj_size;   /* STRUCT: record size, also its stride in arrays */
    uint32_t array_size; /* bytes or elements, see the kinds */
    size_t count_var_addr;
    size_t obj_addr;
    int8_t (*is_have)(const void *field); /* NULL: always present */
    const struct _____type_info *child;
} huro_type_info_t;

/* Growable array. It owns `values` exactly when `allocated` is not 0; a record
 * may lend a block for encoding with `allocated` 0. Bytes and strings are the
 * same record with 1-byte elements; a string keeps a NUL after its `count`
 * characters in memory, never on the wire. */
typedef struct _____dynamic_array {
    uint16_t count;
    uint16_t allocated;
    void *values;
} huro_dynamic_array_t;

typedef huro_dynamic_array_t huro_dynamic_bytes_t;
typedef huro_dynamic_array_t huro_dynamic_string_t;

/* Growth limit of the growable arrays, in elements (or string characters). */
#define HURO_DYNAMIC_ARRAY_MAX 10239

/* ---- descriptor declaration helpers -------------------------------------- */

/* clang-format off */
#define HURO_TI_FIELD(kind, rec, member, child_ti) \
    { (kind), 0, 0, 0, offsetof(rec, member), NULL, (child_ti) }
#define HURO_TI_FIELD_IF(kind, rec, member, child_ti, pred) \
    { (kind), 0, 0, 0, offsetof(rec, member), (pred), (child_ti) }
#define HURO_TI_INT8(rec, m) HURO_TI_FIELD(HURO_TYPE_INT8, rec, m, NULL)
#define HURO_TI_INT16(rec, m) HURO_TI_FIELD(HURO_TYPE_INT16, rec, m, NULL)
#define HURO_TI_INT32(rec, m) HURO_TI_FIELD(HURO_TYPE_INT32, rec, m, NULL)
#define HURO_TI_INT64(rec, m) HURO_TI_FIELD(HURO_TYPE_INT64, rec, m, NULL)
#define HURO_TI_REF(rec, m, child_ti) HURO_TI_FIELD(HURO_TYPE_REFERENCE, rec, m, child_ti)
#define HURO_TI_REF_IF(rec, m, child_ti, pred) \
    HURO_TI_FIELD_IF(HURO_TYPE_REFERENCE, rec, m, child_ti, pred)
#define HURO_TI_END { HURO_TYPE_VOID, 0, 0, 0, 0, NULL, NULL }
/* The `<name>_struct_type` node of a record whose members are `subtypes`. */
#define HURO_TI_STRUCT(rec, subtypes) \
    { HURO_TYPE_STRUCT, (uint32_t)sizeof(rec), 0, 0, 0, NULL, (subtypes) }
/* A vector (DYNAMIC_ARRAY) of `elem_ti` elements. */
#define HURO_TI_VECTOR(elem_ti) { HURO_TYPE_DYNAMIC_ARRAY, 0, 0, 0, 0, NULL, (elem_ti) }
/* clang-format on */

/* ---- shared base descriptors (obj_addr 0) -------------------------------- */

extern const huro_type_info_t huro_void_type;
extern const huro_type_info_t huro_int16_type;
extern const huro_type_info_t huro_int32_type;
extern const huro_type_info_t huro_int64_type;
extern const huro_type_info_t huro_int128_type;
extern const huro_type_info_t huro_float_type;
extern const huro_type_info_t huro_double_type;
extern const huro_type_info_t huro_v4_ipaddr_type;
extern const huro_type_info_t huro_v6_ipaddr_type;
extern const huro_type_info_t huro_dynamic_bytes_type;
extern const huro_type_info_t huro_dynamic_string_type;
extern const huro_type_info_t huro_dynamic_int16_array_type;
extern const huro_type_info_t huro_dynamic_int32_array_type;
extern const huro_type_info_t huro_dynamic_int64_array_type;
extern const huro_type_info_t huro_dynamic_int128_array_type;
extern const huro_type_info_t huro_dynamic_float_array_type;
extern const huro_type_info_t huro_dynamic_double_array_type;
extern const huro_type_info_t huro_dynamic_v4_ipaddr_array_type;
extern const huro_type_info_t huro_dynamic_v6_ipaddr_array_type;

/* ---- common records of the protocol base --------------------------------- */

typedef struct {
    uint16_t i16_1;
    uint16_t i16_2;
} i16_i16_pair_t;
typedef struct {
    uint32_t i32;
    uint16_t i16;
} i32_i16_pair_t;
typedef struct {
    uint32_t i32_1;
    uint32_t i32_2;
} i32_i32_pair_t;
typedef struct {
    uint32_t i32_1;
    uint32_t i32_2;
    uint32_t i32_3;
} i32_i32_i32_t;
typedef struct {
    uint32_t i32_1;
    uint32_t i32_2;
    uint32_t i32_3;
    uint32_t i32_4;
} i32_i32_i32_i32_t;
typedef struct {
    uint8_t u8;
    uint32_t u32;
} u8_u32_pair_t;
typedef struct {
    uint32_t i32;
    huro_dynamic_string_t str;
} i32_str_pair_t;
typedef struct {
    huro_dynamic_string_t str1;
    huro_dynamic_string_t str2;
} str_str_pair_t;
typedef struct {
    uint32_t i32_1;
    uint32_t i32_2;
    huro_dynamic_bytes_t bytes;
} i32_i32_bytes_t;
typedef struct {
    uint32_t i32;
    huro_dynamic_bytes_t bytes;
} i32_bytes_pair_t;
typedef struct {
    uint16_t i16_1;
    uint16_t i16_2;
    huro_dynamic_bytes_t bytes;
} i16_i16_bytes_t;
typedef struct {
    uint32_t i32_1;
    uint32_t i32_2;
    huro_dynamic_string_t str;
} i32_i32_str_t;
typedef huro_dynamic_bytes_t uint8_vector_ref_t;
typedef huro_dynamic_string_t quon_string_ref_t;

extern const huro_type_info_t i16_i16_pair_t_type;
extern const huro_type_info_t i32_i16_pair_t_type;
extern const huro_type_info_t i32_i16_pair_vector_t_type;
extern const huro_type_info_t i32_i32_pair_t_type;
extern const huro_type_info_t i32_i32_pair_vector_t_type;
extern const huro_type_info_t i32_i32_i32_t_type;
extern const huro_type_info_t i32_i32_i32_i32_t_type;
extern const huro_type_info_t u8_u32_pair_t_type;
extern const huro_type_info_t u8_u32_pair_vector_t_type;
extern const huro_type_info_t i32_str_pair_t_type;
extern const huro_type_info_t i32_str_pair_vector_t_type;
extern const huro_type_info_t str_str_pair_t_type;
extern const huro_type_info_t str_str_pair_vector_t_type;
extern const huro_type_info_t i32_i32_bytes_t_type;
extern const huro_type_info_t i32_bytes_pair_t_type;
extern const huro_type_info_t i32_bytes_pair_vector_t_type;
extern const huro_type_info_t i16_i16_bytes_t_type;
extern const huro_type_info_t i32_i32_str_t_type;
extern const huro_type_info_t uint8_vector_ref_t_type;
extern const huro_type_info_t quon_string_ref_t_type;

/* ---- encoding and decoding ----------------------------------------------- */

/* Appends the record's encoding to the chain at `psb` (linking 4096-byte
 * buffers when it is full). Bytes written, or -1 with errno. */
ssize_t huro_marshal(const huro_type_info_t *type, const void *typed_obj_p, huro_psb_t *psb);
/* Fills an initialised record from the chain, consuming what it reads; bytes
 * after the record stay. Bytes consumed, or -1 with errno (EMSGSIZE short or
 * implausible input, ENOSPC a count above a fixed capacity). The record must be
 * finished afterwards whatever the result. */
ssize_t huro_unmarshal(const huro_type_info_t *type, void *typed_obj_p, huro_psb_t *psb);
int huro_init_typed_obj(const huro_type_info_t *type, void *typed_obj_p);
int huro_fini_typed_obj(const huro_type_info_t *type, void *typed_obj_p);

/* ---- growable arrays: 0 or a negative error number, errno untouched ------- */

int huro_dynamic_array_init(huro_dynamic_array_t *arr);
int huro_dynamic_array_init_with(huro_dynamic_array_t *arr, void *data, size_t len);
int huro_dynamic_array_add_elems(huro_dynamic_array_t *arr, const void *elems, size_t elem_size, size_t nelems);
int huro_dynamic_array_take(huro_dynamic_array_t *dst, huro_dynamic_array_t *src);
int huro_dynamic_array_is_empty(const huro_dynamic_array_t *arr);
int huro_dynamic_bytes_copy(huro_dynamic_bytes_t *dst, const huro_dynamic_bytes_t *src);
int huro_dynamic_bytes_compare(const huro_dynamic_bytes_t *b1, const huro_dynamic_bytes_t *b2);
int huro_dynamic_bytes_add_data(huro_dynamic_bytes_t *b, const void *data, size_t len);
int huro_dynamic_bytes_copy_data(huro_dynamic_bytes_t *b, const void *data, size_t len);
int huro_dynamic_string_strcat(huro_dynamic_string_t *s, const char *str);
int huro_dynamic_string_strcpy(huro_dynamic_string_t *s, const char *str);
char *huro_dynamic_string_strcpy_out(char *buf, size_t buf_sz, const huro_dynamic_string_t *s);

/* ---- wire integer order (little-endian) ---------------------------------- */

uint16_t huro_encode_int16(uint16_t v);
uint32_t huro_encode_int32(uint32_t v);
uint64_t huro_encode_int64(uint64_t v);
uint16_t huro_decode_int16(uint16_t v);
uint32_t huro_decode_int32(uint32_t v);
uint64_t huro_decode_int64(uint64_t v);

#ifdef __cplusplus
}
#endif

#endif /* HURO_MARSHALLING_H */
