/* Endpoint runtime: generic value services, type registration, sequences.
 *
 * The generic routines walk a value by its type code (host layout in
 * uko/types.h). Copies are deep and allocated with mg_*; qrv_free_generic
 * frees what a value owns but not the value's own block. Failures of copy
 * and compare are reported in the Environment (never raised).
 *
 * Sequences: `seq` points at any sequence record (uko_sequence layout);
 * `size` is the element size in bytes. */
#ifndef UKO_GENERIC_H
#define UKO_GENERIC_H

#include <stdint.h>

#include <uko/types.h>
#include <uko/uko_export.h>

UKO_BEGIN_DECLS

/* Deep copy of the value at `src` into the storage at `dst` (overwritten). */
UKO_API void _generic_copy(TypeCode type, Environment* env, const void* src, void* dst);
/* The same as _generic_copy. */
UKO_API void _t_generic_copy(TypeCode type, Environment* env, const void* src, void* dst);
/* 1 when the two values are equal (same encoding), else 0. */
UKO_API int32_t _generic_equal(TypeCode type, Environment* env, const void* a, const void* b);
/* The same as _generic_equal. */
UKO_API int32_t _t_generic_equal(TypeCode type, Environment* env, const void* a, const void* b);
/* New zero-filled record of the type (struct or exception) whose members
 * are deep copies of the values the variable arguments point to: one
 * pointer per member in member order, ended by NULL. Members left out at
 * the end stay zero. Free with qrv_free_generic, then mg_free. */
UKO_API void* generic_create(TypeCode type, ...);
/* Frees what the value owns; a sequence is left empty (all zero). */
UKO_API void qrv_free_generic(void* value, TypeCode type);
/* 1 when the two type codes describe the same type, else 0. */
UKO_API int32_t TypeCode_equal(TypeCode a, Environment* env, TypeCode b);
/* Host size of a value of the type (computed from kinds). */
UKO_API uint32_t uko_type_host_size(TypeCode type);
/* Host alignment of a value of the type (natural C alignment). */
UKO_API uint32_t uko_type_host_align(TypeCode type);

/* Registers repositories for lookup by type name; `repos` is ended by
 * &type_repository_null. Registering a repository twice has no effect. */
UKO_API void adr_type_init(const uko_type_repository* const* repos);
/* The type code registered under `name` (stypes and registered
 * repositories, with their includes), or NULL. */
UKO_API TypeCode uko_type_lookup(const char* name);

/* Appends a copy of `size` bytes at `element`. */
UKO_API void seq_add(void* seq, const void* element, uint32_t size);
/* Removes the element at `index`, closing the gap (order kept), and returns
 * a heap copy of it (mg_free); NULL when index >= length. */
UKO_API void* seq_remove(void* seq, uint32_t index, uint32_t size);
/* Frees the buffer (not the elements' contents) and zeroes the record. */
UKO_API void seq_free_buffer(void* seq);

UKO_END_DECLS

#endif
