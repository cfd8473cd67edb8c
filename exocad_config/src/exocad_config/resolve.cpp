/*
 * Joins the definitions of a parsed work-parameter database into self-contained work types and
 * materials, then publishes one such config for the whole process. load_exocad_config parses the
 * document and hands it to resolve_exocad_config, which looks parameters and materials up by name
 * and layers overrides on copies of them. install_exocad_config takes that outcome, logs it and
 * stores a good config through set_exocad_config. Storing succeeds once per process, and it has to
 * happen before exocad_config() is called, which otherwise ends in a fatal error.
 */
#include <atomic>
#include <mutex>

#include "exocad_config/config.hpp"
#include "exocad_config/work_parameter_db.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/fatal.hpp"

namespace pellam::exocad_config {

namespace {

// The start-up lines are the process entry's own.
constexpr std::string_view kLogTarget = pellam::log::targets::kProcess;

// Keys are views of ShortName and values are pointers to the vector's elements, so the index is
// usable only while `defs` lives and is not resized.
template <class T>
ByName<T> index_by_short_name(const std::vector<T>& defs) {
  ByName<T> out;
  out.reserve(defs.size());
  // A later definition with the same name replaces the earlier one.
  for (const T& d : defs) out.insert_or_assign(std::string_view(d.ShortName), &d);
  return out;
}

// Each member is overridden on its own, and one left unset in `o` keeps what `p` already has. This
// lets the function run in layers: a definition with default 1 and maximum 5, a work type giving
// value 2 and a material giving maximum 4 end as default 2, maximum 4.
void apply_numeric_override(NumericParameter& p, const MaterialNumericParameter& o) {
  if (o.Value) p.DefaultValue = *o.Value;
  if (o.MaxValue) p.MaxValue = o.MaxValue;
  if (o.MinValue) p.MinValue = o.MinValue;
}

std::vector<std::string> value_texts(const Values& v) {
  std::vector<std::string> out;
  out.reserve(v.Value.size());
  for (const auto& x : v.Value) out.push_back(x.value);
  return out;
}

}  // namespace

// Adds to whatever `out` already holds; when a Name repeats, the later image replaces the earlier
// one.
void collect_material_images(const std::vector<MaterialImage>& images,
                             std::unordered_map<std::string, std::string>& out) {
  for (const auto& img : images) out.insert_or_assign(img.Name, img.Base64Content);
}

// The work type's own list decides which parameters appear and in what order; definitions it does
// not list are left out, and a ParamId without a definition is dropped. The result is nullopt both
// when the list is absent and when nothing in it resolved, so a returned vector is never empty.
std::optional<std::vector<NumericParameter>> resolve_numeric_parameters(const WorkType& wt,
                                                                        const ByName<NumericParameter>& defs) {
  if (!wt.WorkTypeNumericParameters || !wt.WorkTypeNumericParameters->WorkTypeNumericParameter) return std::nullopt;
  std::vector<NumericParameter> out;
  for (const auto& entry : *wt.WorkTypeNumericParameters->WorkTypeNumericParameter) {
    auto it = defs.find(entry.ParamId);
    if (it == defs.end()) continue;
    // Works on a copy because the definition is shared by every work type that refers to it.
    NumericParameter p = *it->second;
    apply_numeric_override(p, entry);
    out.push_back(std::move(p));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Same lookup and nullopt rule as resolve_numeric_parameters, but the default is the only member
// an entry can override.
std::optional<std::vector<NumericParameterEnumerative>> resolve_enumerative_parameters(
    const WorkType& wt, const ByName<NumericParameterEnumerative>& defs) {
  if (!wt.WorkTypeNumericParameters || !wt.WorkTypeNumericParameters->WorkTypeNumericParameterEnumerative)
    return std::nullopt;
  std::vector<NumericParameterEnumerative> out;
  for (const auto& entry : *wt.WorkTypeNumericParameters->WorkTypeNumericParameterEnumerative) {
    auto it = defs.find(entry.ParamId);
    if (it == defs.end()) continue;
    NumericParameterEnumerative p = *it->second;
    if (entry.value) p.DefaultValue = *entry.value;
    out.push_back(std::move(p));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Returns a plain vector, so no entries and no resolvable entries both give an empty list rather
// than nullopt.
std::vector<TextualParameter> resolve_textual_parameters(const WorkType& wt, const ByName<TextualParameter>& defs) {
  std::vector<TextualParameter> out;
  for (const auto& entry : wt.WorkTypeTextualParameters.WorkTypeTextualParameter) {
    auto it = defs.find(entry.ParamId);
    if (it == defs.end()) continue;
    TextualParameter p = *it->second;
    if (entry.Value) p.DefaultValue = *entry.Value;
    out.push_back(std::move(p));
  }
  return out;
}

// Uncategorised values come first under the name "Default", followed by the categories in document
// order. A material without parameters gives an empty vector.
std::vector<MaterialCategoryValues> flatten_material_parameter_values(const Material& material) {
  std::vector<MaterialCategoryValues> out;
  if (!material.MaterialParameters) return out;
  const auto& values = material.MaterialParameters->MaterialParameter.MaterialParameterValues;
  if (values.Values) out.push_back({"Default", value_texts(*values.Values)});
  if (values.MaterialParameterCategory)
    for (const auto& cat : *values.MaterialParameterCategory) out.push_back({cat.ShortName, value_texts(cat.Values)});
  return out;
}

// The indexes point into `db`, while what goes into the config is copied from it, so `db` has to
// stay unchanged only during this call.
ExocadConfig resolve_exocad_config(const WorkParameterDB& db) {
  ExocadConfig cfg;
  collect_material_images(db.Materials.MaterialImages.MaterialImage, cfg.material_images);

  const auto numeric = index_by_short_name(db.WorkTypes.NumericParameters.NumericParameter);
  const auto enumerative = index_by_short_name(db.WorkTypes.NumericParameters.NumericParameterEnumerative);
  const auto materials = index_by_short_name(db.Materials.MaterialList.Material);
  const auto textual = index_by_short_name(db.WorkTypes.TextualParameters.TextualParameter);

  cfg.work_types.reserve(db.WorkTypes.WorkTypeList.WorkType.size());
  for (const WorkType& wt : db.WorkTypes.WorkTypeList.WorkType) {
    ResolvedWorkType out;
    out.ShortName = wt.ShortName;
    out.ExcludeInMultiDieMode = wt.ExcludeInMultiDieMode;
    out.AutoConnector = wt.AutoConnector;
    out.ConnectorPossible = wt.ConnectorPossible;
    out.SeparateGingivaScanPossible = wt.SeparateGingivaScanPossible;
    out.RequiresAdvancedModule = wt.RequiresAdvancedModule;
    out.ImplantPossible = wt.ImplantPossible;
    out.textual_parameters = resolve_textual_parameters(wt, textual);

    // Computed once per work type and then used as the starting point for each of its materials.
    const auto n = resolve_numeric_parameters(wt, numeric);
    const auto e = resolve_enumerative_parameters(wt, enumerative);

    for (const WorkTypeMaterial& entry : wt.MaterialList.Material) {
      auto it = materials.find(entry.Id);
      if (it == materials.end()) continue;
      ResolvedMaterial rm;
      rm.categories = flatten_material_parameter_values(*it->second);
      rm.material = *it->second;
      // Parameter lists are filled only for a material entry that has this element, even if the
      // work type has parameters. Once it is present, the full work type list is copied, including
      // parameters the material does not override.
      if (entry.MaterialNumericParameters) {
        const auto& overrides = *entry.MaterialNumericParameters;
        if (n) {
          std::vector<NumericParameter> list;
          list.reserve(n->size());
          // Looping over the work type's parameters, not the overrides, means an override for a
          // parameter the work type lacks has no effect.
          for (const NumericParameter& p : *n) {
            NumericParameter copy = p;
            if (overrides.MaterialNumericParameter)
              for (const auto& o : *overrides.MaterialNumericParameter)
                if (o.ParamId == p.ShortName) {
                  apply_numeric_override(copy, o);
                  break;  // only the first entry naming the parameter counts
                }
            list.push_back(std::move(copy));
          }
          if (!list.empty()) rm.numeric_parameters = std::move(list);
        }
        if (e) {
          std::vector<NumericParameterEnumerative> list;
          list.reserve(e->size());
          for (const NumericParameterEnumerative& q : *e) {
            NumericParameterEnumerative copy = q;
            if (overrides.MaterialNumericParameterEnumerative)
              for (const auto& o : *overrides.MaterialNumericParameterEnumerative)
                if (o.ParamId == q.ShortName) {
                  if (o.value) copy.DefaultValue = *o.value;
                  break;  // the first entry decides, with or without a value
                }
            list.push_back(std::move(copy));
          }
          if (!list.empty()) rm.enumerative_parameters = std::move(list);
        }
      }
      out.materials.push_back(std::move(rm));
    }
    cfg.work_types.push_back(std::move(out));
  }
  return cfg;
}

std::expected<ExocadConfig, std::string> load_exocad_config(std::span<const unsigned char> document) {
  auto db = parse_work_parameter_db(document);
  if (!db) return std::unexpected(std::move(db.error()));
  return resolve_exocad_config(*db);
}

// Linear search returning the first match, or nullptr. The pointer refers into `config` and must
// not outlive it.
const ResolvedWorkType* find_work_type(const ExocadConfig& config, std::string_view name) {
  for (const auto& wt : config.work_types)
    if (wt.ShortName == name) return &wt;
  return nullptr;
}

const ResolvedMaterial* find_material(const ResolvedWorkType& work_type, std::string_view name) {
  for (const auto& m : work_type.materials)
    if (m.material.ShortName == name) return &m;
  return nullptr;
}

namespace {
// The flag lets one caller write; the atomic pointer lets readers check and use the config without
// a lock.
std::once_flag g_config_once;
std::atomic<const ExocadConfig*> g_config{nullptr};
}  // namespace

// Returns true only to the call that stored its config; a later one is discarded. A concurrent
// caller waits inside call_once, so the config is already readable when it gets false.
bool set_exocad_config(ExocadConfig config) {
  bool stored = false;
  std::call_once(g_config_once, [&] {
    // Lives for the rest of the process; never released.
    g_config.store(new ExocadConfig(std::move(config)), std::memory_order_release);
    stored = true;
  });
  return stored;
}

const ExocadConfig& exocad_config() {
  // Acquire pairs with the release store, so a reader that sees the pointer also sees the finished
  // object behind it.
  const ExocadConfig* cfg = g_config.load(std::memory_order_acquire);
  // The dereference below relies on fatal not returning.
  if (!cfg) pellam::runtime::fatal("Exocad config is not initialized!");
  return *cfg;
}

bool exocad_config_is_set() { return g_config.load(std::memory_order_acquire) != nullptr; }

// A false result does not mean that no config is set: on a second install the first config stays
// in force.
bool install_exocad_config(std::expected<ExocadConfig, std::string> loaded) {
  if (!loaded) {
    pellam::log::error(kLogTarget, "Exocad config error: {}", loaded.error());
    return false;
  }
  if (!set_exocad_config(std::move(*loaded))) {
    pellam::log::error(kLogTarget, "Exocad config set error");
    return false;
  }
  pellam::log::info(kLogTarget, "Exocad config set successfully!");
  return true;
}

}  // namespace pellam::exocad_config
