/* drem protocol records: presence predicates of optional fields. */
#ifndef QUON_DREM_PROT_H
#define QUON_DREM_PROT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Presence predicates of the marshalling engine (1 present, 0 absent). */
/* The `details` field of the drem login records: never present, neither encoded nor decoded. */
int8_t marshal_is_have_def_false(const void *field);
/* The `extension` of PVideoData4 and PVideo4RexferRes: present when bit 0x40 of the low byte of
 * the record header's `reserved` word is set. */
int8_t PVideoData4_is_have_VideoExtension(const void *field);
int8_t PVideo4RexferRes_is_have_VideoExtension(const void *field);

#ifdef __cplusplus
}
#endif

#endif
