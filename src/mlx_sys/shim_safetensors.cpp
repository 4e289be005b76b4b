// Whole-file safetensors loading through the runtime, and the name-to-array map entries.
#include "array/safetensors.h"
#include "mlx_sys/shim_internal.h"

using namespace zo_shim;

// Both maps are built in full before either slot is written, so a failed load leaves the caller's
// outputs as they were. The stream is only validated here, since the loader takes nothing but the
// path.
int mlx_load_safetensors(mlx_map_string_to_array* tensors, mlx_map_string_to_string* metadata, const char* path,
                         mlx_stream s){
    ZO_SHIM_GUARD(1,
                  {
                    if (tensors == nullptr) fail("expected a non-null tensor-map output");
                    if (metadata == nullptr) fail("expected a non-null metadata-map output");
                    std::string p = path ? path : "";
                    check_stream(s);
                    auto loaded = za::load_safetensors(p);
                    if (!loaded.ok()) fail(loaded.error());
                    za::SafetensorsContents contents = std::move(loaded).value();
                    ArrayMap arrays(contents.tensors.begin(), contents.tensors.end());
                    StringMap meta(contents.metadata.begin(), contents.metadata.end());
                    set_slot(tensors, std::move(arrays));
                    set_slot(metadata, std::move(meta));
                    return 0;
                  })}

mlx_map_string_to_array mlx_map_string_to_array_new() {
  ZO_SHIM_GUARD(mlx_map_string_to_array{nullptr}, { return new_handle<mlx_map_string_to_array>({}); })
}

int mlx_map_string_to_array_free(mlx_map_string_to_array map) { return typed_delete(map); }

int mlx_map_string_to_string_free(mlx_map_string_to_string map) { return typed_delete(map); }

// The iterator stores a pointer to the map inside the handle, not a copy, so the map must stay
// alive and unchanged until iteration ends.
mlx_map_string_to_array_iterator mlx_map_string_to_array_iterator_new(mlx_map_string_to_array map) {
  ZO_SHIM_GUARD(mlx_map_string_to_array_iterator{nullptr}, {
    const ArrayMap& m = unwrap_ref(map);
    return new_handle<mlx_map_string_to_array_iterator>(MapIterator{&m, m.begin()});
  })
}

// Returns 0 for an entry, 1 at the end and 2 on failure. The try block is written out because 1 is
// already taken by the end of the map and because errors should name the tensor.
int mlx_map_string_to_array_iterator_next(const char** key, mlx_array* value, mlx_map_string_to_array_iterator it) {
  const std::string* name = nullptr;
  try {
    if (key == nullptr) fail("expected a non-null key output");
    if (value == nullptr) fail("expected a non-null value output");
    MapIterator& i = unwrap_ref(it);
    if (i.map == nullptr) fail("iterator is not bound to a map");
    // The end leaves both outputs untouched, and further calls keep returning 1.
    if (i.pos == i.map->end()) return 1;
    // Set before the slot write so the handlers can name the tensor; while it is null, the failure
    // came before an entry was reached.
    name = &i.pos->first;
    *key = name->c_str();
    set_slot(value, i.pos->second);
    // Advancing last means a failed slot write leaves the iterator on the same entry. The key
    // handed out points into the map's own string and lives no longer than that entry.
    ++i.pos;
    return 0;
  } catch (const std::exception& e) {
    if (name) {
      zo_set_error(("tensor '" + *name + "': " + e.what()).c_str());
    } else {
      zo_set_error(e.what());
    }
  } catch (...) {
    if (name) {
      zo_set_error(("tensor '" + *name + "' raised an unknown MLX exception").c_str());
    } else {
      zo_set_error("unknown MLX exception");
    }
  }
  return 2;
}

int mlx_map_string_to_array_iterator_free(mlx_map_string_to_array_iterator it) { return typed_delete(it); }
