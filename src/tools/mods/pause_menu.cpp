/*
 * Adds, to a pause menu level's JSON text, four prefab overrides per configured confirmation
 * instance, and puts the QUIT GAME string's GUID into the imports when it is absent. The parsed
 * tree is used only to check the level's shape and to find anchors. The output is the original
 * text with insertions spliced in, so existing formatting stays byte for byte. edit_pause_menu
 * reads the settings, then runs edit_instance for each name in the order of quit.instances,
 * collecting TextEdits. The first instance records the pause script in the shared InstanceContext,
 * and each later instance must match it. The result is parsed again as a check.
 */
#include "tools/mods/pause_menu.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "tools/mods/entry_text.hpp"
#include "tools/mods/guid.hpp"
#include "tools/mods/quit_layer.hpp"

namespace vantorel::tools::mods {
namespace {

using Array = JsonValue::Array;
using Object = JsonValue::Object;

// The settings of the edit, in the order they are read.
struct PauseKeys {
    std::string_view confirm_level;
    std::string_view menu_script;
    std::string_view menu_script_suffix;
    std::string_view override_vtable;
    std::string_view signal_vtable;
    std::string_view sound_level;
    std::string_view event;
    std::string_view button1_signal;
    std::string_view pause_script;
    std::span<const std::string> fields;  // boolean, text, sound, signal
};

// Reads each single key in the table's order and returns the first lookup error. quit.fields must
// hold exactly four names, because edit_instance pairs fields[i] with the i-th value that
// quit_values builds.
Result<PauseKeys> read_pause_keys(const ModsSettings& settings) {
    PauseKeys keys;
    const std::pair<std::string_view, std::string_view*> singles[] = {
        {"quit.confirm_level", &keys.confirm_level},   {"quit.menu_script", &keys.menu_script},
        {"quit.menu_script_suffix", &keys.menu_script_suffix}, {"quit.override_vtable", &keys.override_vtable},
        {"quit.signal_vtable", &keys.signal_vtable},   {"quit.sound_level", &keys.sound_level},
        {"quit.event", &keys.event},                   {"quit.button1_signal", &keys.button1_signal},
        {"quit.pause_script", &keys.pause_script},
    };
    // Each slot points into keys, so this loop fills the struct member by member.
    for (const auto& [key, slot] : singles) {
        auto value = mods_value(settings, key);
        if (!value) return tl::unexpected(value.error());
        *slot = *value;
    }
    auto fields = mods_values(settings, "quit.fields");
    if (!fields) return tl::unexpected(fields.error());
    if (fields->size() != 4) return fail("mods.txt: quit.fields wants the four field names");
    keys.fields = *fields;
    return keys;
}

// Gives null both when the key is missing and when its value is not a string, so callers can chain
// the tests without separate checks.
const std::string* string_member(const JsonValue& value, std::string_view key) {
    const JsonValue* found = value.find(key);
    return found ? std::get_if<std::string>(&found->data) : nullptr;
}

const Array* array_member(const JsonValue& value, std::string_view key) {
    const JsonValue* found = value.find(key);
    return found ? std::get_if<Array>(&found->data) : nullptr;
}

// Returns a copy, which is empty when the entity has no components array.
Array components_of(const JsonValue& entity) {
    const Array* components = array_member(entity, "components");
    return components ? *components : Array{};
}

// True only for an object whose own name matches and whose components hold at least one item that
// items_of_level picks for the confirmation level.
bool is_confirmation_instance(const JsonValue& object, std::string_view name, std::string_view level) {
    const std::string* own = string_member(object, "name");
    const Array* components = array_member(object, "components");
    return own && *own == name && components && !items_of_level(*components, level).empty();
}

bool is_button1_override(const JsonValue& override_value, std::string_view field) {
    const std::string* name = string_member(override_value, "field_name");
    return name && *name == field;
}

// Collects the "component" of every override whose component's guid is the menu script. Overrides
// without a component or a guid are skipped. Duplicates are kept, so the caller can check that all
// references have one form.
std::vector<JsonValue> script_references(const Array& overrides, std::string_view menu_script) {
    std::vector<JsonValue> references;
    for (const JsonValue& o : overrides) {
        const JsonValue* component = o.find("component");
        const std::string* guid = component ? string_member(*component, "guid") : nullptr;
        if (guid && *guid == menu_script) references.push_back(*component);
    }
    return references;
}

// Names are kept with duplicates. A non-empty result means the instance already sets one of the
// four fields.
std::vector<std::string> overridden_fields(const Array& overrides, std::span<const std::string> fields) {
    std::vector<std::string> found;
    for (const JsonValue& o : overrides) {
        const std::string* name = string_member(o, "field_name");
        if (name && std::find(fields.begin(), fields.end(), *name) != fields.end()) found.push_back(*name);
    }
    return found;
}

// For example, {"a", "b"} gives ["a", "b"] and an empty list gives [].
std::string quoted_list(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

// The override reuses the confirmation script's reference as its component. Its GUID comes from
// name_guid over kQuitGuidNamespace and "instance/field", for example "Confirm/bool_field".
JsonValue add_quit_component(std::string_view vtable, std::string_view instance, const JsonValue& script,
                             std::string_view field, JsonValue value_storage) {
    return JsonValue(Object{
        {"value_storage", std::move(value_storage)},
        {"vtable", JsonValue(vtable)},
        {"guid", JsonValue(name_guid(kQuitGuidNamespace, fmt::format("{}/{}", instance, field)))},
        {"component", script},
        {"field_name", JsonValue(field)},
    });
}

// The value objects of the four fields, in the order of quit.fields.
std::array<JsonValue, 4> quit_values(const PauseKeys& keys, const JsonValue& pause_script) {
    // Wraps a handle in a value object of type k_vm_type_ref.
    auto ref = [](JsonValue handle) {
        return JsonValue(Object{{"handle", std::move(handle)}, {"type", JsonValue("k_vm_type_ref")}});
    };
    // The new signal has one target that calls the event on the pause script and carries no args,
    // which is the same plain form edit_instance demands of button 1's target.
    JsonValue target(Object{{"component", pause_script}, {"event_name", JsonValue(keys.event)}});
    JsonValue signal(Object{{"targets", JsonValue(Array{std::move(target)})},
                            {"vtable", JsonValue(keys.signal_vtable)}});
    return {JsonValue(Object{{"bool_value", JsonValue(true)}, {"type", JsonValue("k_vm_type_bool")}}),
            ref(JsonValue(kQuitTextGuid)), ref(JsonValue(keys.sound_level)), ref(std::move(signal))};
}

// Each override is preceded by ",\n" and depth tabs. Inserted right after the array's last
// element, the overrides therefore continue the array. For example, two overrides at depth 7 give
// ",\n" plus 7 tabs plus the first object, then ",\n" plus 7 tabs plus the second.
std::string join_overrides(const std::vector<JsonValue>& overrides, int depth) {
    std::string text;
    for (const JsonValue& o : overrides) {
        text += ",\n";
        text.append(std::size_t(depth), '\t');
        write_json(o, depth, true, text);
    }
    return text;
}

// What the instances share: the pause menu's script that button 1 signals.
struct InstanceContext {
    // The whole input. It is used to find anchors and to test generated GUIDs for collisions.
    std::string_view text;
    const PauseKeys& keys;
    const std::vector<DepthObject>& objects;
    // Empty until the first instance passes. After that it holds that instance's button-1 script,
    // which every later instance must equal.
    std::optional<JsonValue> pause_script;
};

// Step 5 for one instance: its four overrides after its last one.
Result<TextEdit> edit_instance(InstanceContext& context, std::string_view name) {
    const PauseKeys& keys = context.keys;
    std::vector<DepthObject> entities;
    // Searches every object in the tree, at any depth, so a name that matches twice anywhere
    // fails.
    for (const DepthObject& o : context.objects)
        if (is_confirmation_instance(*o.object, name, keys.confirm_level)) entities.push_back(o);
    if (entities.size() != 1)
        return fail(fmt::format("{} entities named {} that instance the confirmation level", entities.size(), name));
    const JsonValue& entity = *entities.front().object;
    // The entity object sits at depth d, its components array at d+1, the prefab component at d+2,
    // prefab_overrides at d+3, and each override at d+4. The anchor below is built from these
    // depths.
    const int d = entities.front().depth;

    Array components = components_of(entity);
    auto prefabs = items_of_level(components, keys.confirm_level);
    if (prefabs.size() != 1) return fail(fmt::format("{}: {} prefab components", name, prefabs.size()));
    const Array* overrides = array_member(prefabs.front(), "prefab_overrides");
    if (!overrides) return fail(fmt::format("{}: no prefab_overrides", name));
    // Refusing any existing override of the four fields keeps a second run from adding them twice.
    if (auto done = overridden_fields(*overrides, keys.fields); !done.empty())
        return fail(fmt::format("{} already overrides {}: edited before, or not the entry we know", name,
                                quoted_list(done)));
    // Every reference to the confirmation script must be the same JSON. The new overrides copy
    // that single form as their component.
    auto references = script_references(*overrides, keys.menu_script);
    bool single = !references.empty() && std::all_of(references.begin(), references.end(), [&](const JsonValue& r) {
        return json_same(r, references.front());
    });
    if (!single) return fail(fmt::format("{}: no single form of the confirmation script's reference", name));
    const JsonValue* description = references.front().find("debug_description");
    const auto* described = description ? std::get_if<std::string>(&description->data) : nullptr;
    // The reference's debug_description must be the instance name followed by the suffix. For
    // example, "Confirm" with suffix "_script" needs "Confirm_script".
    if (!described || *described != fmt::format("{}{}", name, keys.menu_script_suffix)) {
        std::optional<JsonValue> shown;
        if (description) shown = *description;
        return fail(fmt::format("{}: unexpected reference {}", name, debug_text(shown)));
    }

    // Exactly one override must set button1_signal, and its value_storage.handle.targets must hold
    // one target.
    std::vector<const JsonValue*> button1;
    for (const JsonValue& o : *overrides)
        if (is_button1_override(o, keys.button1_signal)) button1.push_back(&o);
    const Array* targets = nullptr;
    if (button1.size() == 1) {
        const JsonValue* storage = button1.front()->find("value_storage");
        const JsonValue* handle = storage ? storage->find("handle") : nullptr;
        targets = handle ? array_member(*handle, "targets") : nullptr;
    }
    if (!targets || targets->size() != 1)
        return fail(fmt::format("{}: {} is not one override with one target", name, keys.button1_signal));
    const JsonValue& target = targets->front();
    const JsonValue* script = target.find("component");
    if (!script) return fail(fmt::format("{}: button 1's target has no component", name));
    const std::string* script_name = string_member(*script, "debug_description");
    // The target must name the pause script in its debug_description and must carry no args.
    if (!script_name || *script_name != keys.pause_script || target.find("args"))
        return fail(fmt::format("{}: button 1 does not signal the pause menu's script plainly", name));
    // The first instance's script is stored. Every later one must be the same JSON, or the edit
    // fails.
    if (context.pause_script && !json_same(*context.pause_script, *script))
        return fail("the instances address two different pause menu scripts");
    context.pause_script = *script;

    auto values = quit_values(keys, *script);
    std::vector<JsonValue> added;
    for (std::size_t i = 0; i < values.size(); ++i)
        added.push_back(add_quit_component(keys.override_vtable, name, references.front(), keys.fields[i],
                                           std::move(values[i])));
    // Each new GUID is searched as plain text anywhere in the input, so a previous run or a
    // collision makes the edit fail.
    for (const JsonValue& o : added) {
        const std::string& guid = *string_member(o, "guid");
        if (context.text.find(guid) != std::string_view::npos)
            return fail(fmt::format("the generated GUID {} already occurs in the file", guid));
    }
    // back() below needs at least one override.
    if (overrides->empty()) return fail(fmt::format("{}: no override", name));

    // The anchor is the last override written as json_text_at would write it at depth d+4,
    // followed by the closing "]" line with d+3 tabs. It must occur exactly once. The insertion
    // goes right after that override's text, before the newline, so a file indented differently
    // from the writer fails instead of being edited.
    const std::string last = json_text_at(overrides->back(), d + 4, true);
    const std::string anchor = last + "\n" + std::string(std::size_t(d + 3), '\t') + "]";
    auto at = find_anchor_once(context.text, anchor, fmt::format("the end of {}'s prefab_overrides", name));
    if (!at) return tl::unexpected(at.error());
    return TextEdit{*at + last.size(), join_overrides(added, d + 4)};
}

// Step 6: the QUIT GAME string's GUID among the imports, in the game's order.
Result<TextEdit> import_edit(std::string_view text, std::span<const std::string> imports) {
    // The imports must list engine types first and then the rest sorted by guid_sort_key, or the
    // edit refuses to guess a place.
    auto first = first_non_engine_import(imports);
    if (!first) return fail("no import but engine types");
    auto disordered = imports_out_of_order(imports, *first);
    if (!disordered) return tl::unexpected(disordered.error());
    if (*disordered)
        return fail("the imports are not in the order this tool knows (engine types first, the others sorted)");
    auto after = first_import_after(imports, *first, kQuitTextGuid);
    if (!after) return tl::unexpected(after.error());
    // The anchor is the newline before the later import's line. Inserting at +1 puts
    // "\t\t\"GUID\",\n" at the start of that line. For example, with "b", "d" and a new "c", the
    // result is "b", "c", "d".
    if (*after) {
        const std::string& g = imports[**after];
        auto at = find_anchor_once(text, fmt::format("\n\t\t\"{}\"", g), fmt::format("the import line of {}", g));
        if (!at) return tl::unexpected(at.error());
        return TextEdit{*at + 1, fmt::format("\t\t\"{}\",\n", kQuitTextGuid)};
    }
    // Appending needs the last import line to be followed directly by the close of the imports and
    // the start of exports. The comma goes onto the former last line.
    const std::string line = fmt::format("\n\t\t\"{}\"", imports.back());
    auto at = find_anchor_once(text, line + "\n\t],\n\t\"exports\": [", "the last import line");
    if (!at) return tl::unexpected(at.error());
    return TextEdit{*at + line.size(), fmt::format(",\n\t\t\"{}\"", kQuitTextGuid)};
}

Result<GuidSortKey> import_key(std::string_view import) {
    auto key = guid_sort_key(import);
    if (!key) return fail(fmt::format("the import {} is not a GUID", import));
    return *key;
}

// Used on the reparsed result to confirm that the import landed inside the imports array.
bool holds_quit_guid(const JsonValue& root) {
    const Array* imports = array_member(root, "imports");
    return imports && std::any_of(imports->begin(), imports->end(),
                                  [](const JsonValue& v) { return v == JsonValue(kQuitTextGuid); });
}

// Visits in pre-order. Both object members and array items are one deeper than their container,
// and arrays are walked but not recorded. The root object has depth 0.
void collect(const JsonValue& value, int depth, std::vector<DepthObject>& out) {
    if (const auto* members = std::get_if<Object>(&value.data)) {
        out.push_back({&value, depth});
        for (const JsonMember& m : *members) collect(m.value, depth + 1, out);
    } else if (const auto* items = std::get_if<Array>(&value.data)) {
        for (const JsonValue& item : *items) collect(item, depth + 1, out);
    }
}

}  // namespace

std::vector<DepthObject> collect_objects(const JsonValue& root) {
    std::vector<DepthObject> objects;
    collect(root, 0, objects);
    return objects;
}

// Every position refers to the input text, so the edits are sorted first. Ties go by text, and
// stable_sort keeps equal texts in input order. For example, "abc" with {1,"X"} and {1,"W"} gives
// "aWXbc". Each position must be within the text.
std::string apply_text_edits(std::string_view text, std::vector<TextEdit> edits) {
    std::stable_sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) {
        return a.position != b.position ? a.position < b.position : a.text < b.text;
    });
    std::string out;
    // Reserves the final size, which is the input plus every inserted text.
    std::size_t size = text.size();
    for (const auto& e : edits) size += e.text.size();
    out.reserve(size);
    std::size_t copied = 0;
    for (const auto& e : edits) {
        out += text.substr(copied, e.position - copied);
        out += e.text;
        copied = e.position;
    }
    out += text.substr(copied);
    return out;
}

// Returns nullopt when the list is empty or holds only engine types.
std::optional<std::size_t> first_non_engine_import(std::span<const std::string> imports) {
    for (std::size_t i = 0; i < imports.size(); ++i)
        if (!is_engine_type_guid(imports[i])) return i;
    return std::nullopt;
}

// Reports disorder when an engine type follows the first non-engine import or when a key is
// smaller than the one before it. Equal neighbours pass. A non-GUID import is an error rather than
// disorder.
Result<bool> imports_out_of_order(std::span<const std::string> imports, std::size_t first) {
    std::optional<GuidSortKey> previous;
    for (std::size_t i = first; i < imports.size(); ++i) {
        if (i > first && is_engine_type_guid(imports[i])) return true;
        auto key = import_key(imports[i]);
        if (!key) return tl::unexpected(key.error());
        if (previous && *key < *previous) return true;
        previous = *key;
    }
    return false;
}

// guid must parse as a sort key. The comparison is strict, so an import with an equal key is
// passed over. Nullopt means that no import sorts after guid.
Result<std::optional<std::size_t>> first_import_after(std::span<const std::string> imports, std::size_t first,
                                                      std::string_view guid) {
    const GuidSortKey wanted = *guid_sort_key(guid);
    for (std::size_t i = first; i < imports.size(); ++i) {
        auto key = import_key(imports[i]);
        if (!key) return tl::unexpected(key.error());
        if (*key > wanted) return std::optional<std::size_t>(i);
    }
    return std::optional<std::size_t>();
}

// Settings come first, so a missing key fails before any parsing.
Result<std::string> edit_pause_menu(std::string_view text, const ModsSettings& settings) {
    auto keys = read_pause_keys(settings);
    if (!keys) return tl::unexpected(keys.error());
    auto root = parse_json(text);
    if (!root) return tl::unexpected(root.error());
    const Array* import_values = array_member(*root, "imports");
    if (!import_values) return fail("no imports");
    std::vector<std::string> imports;
    // Non-string imports are skipped, which only narrows what the searches below see.
    for (const JsonValue& v : *import_values)
        if (const auto* s = std::get_if<std::string>(&v.data)) imports.push_back(*s);
    // The sound field's override refers to the sound level, so the level must already import it.
    if (std::find(imports.begin(), imports.end(), keys->sound_level) == imports.end())
        return fail(fmt::format("the sound level {} is not imported by this level", keys->sound_level));

    const auto objects = collect_objects(*root);
    auto instances = mods_distinct_values(settings, "quit.instances");
    if (!instances) return tl::unexpected(instances.error());

    std::vector<TextEdit> edits;
    InstanceContext context{text, *keys, objects, std::nullopt};
    for (const std::string& name : *instances) {
        auto edit = edit_instance(context, name);
        if (!edit) return tl::unexpected(edit.error());
        edits.push_back(std::move(*edit));
    }
    // The import is added only when it is missing, so an already present GUID causes no edit here.
    if (std::find(imports.begin(), imports.end(), kQuitTextGuid) == imports.end()) {
        auto edit = import_edit(text, imports);
        if (!edit) return tl::unexpected(edit.error());
        edits.push_back(std::move(*edit));
    }
    // The reparse catches insertions that broke the JSON or landed outside the imports.
    std::string result = apply_text_edits(text, std::move(edits));
    auto check = parse_json(result);
    if (!check) return tl::unexpected(check.error());
    if (!holds_quit_guid(*check)) return fail("the string's GUID is missing from the result's imports");
    return result;
}

}  // namespace vantorel::tools::mods
