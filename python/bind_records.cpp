// The records: DeviceDescriptor, TriggerDescription, Settings, Transition.
// Fields of the packed settings record are bound as properties by value
// (never as references to misaligned fields), and every value is converted
// to the field's exact type and range: a value that does not fit raises
// ValueError instead of wrapping.
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.h"

namespace orvel_py {

namespace {

// `value` as a T, or ValueError naming the field when it does not fit.
template <typename T>
T to_field(const py::handle& value, const char* field) {
    // Only Python ints pass. bool is an int subclass and passes too, while a float or a string
    // raises TypeError naming the field, so 2.0 is refused rather than truncated.
    if (!py::isinstance<py::int_>(value)) throw py::type_error(std::string(field) + " must be an integer");
    const auto v = value.cast<py::int_>();
    // Sign and range are tested on Python ints, which have no size limit, so a value like 2**70 is
    // judged exactly before any C++ conversion could wrap it.
    const bool negative = py::reinterpret_borrow<py::object>(v) < py::int_(0);
    // A bool field takes the integer's truth value with no range check: 0 gives False and any
    // other integer True.
    if constexpr (std::is_same_v<T, bool>) {
        return value.cast<bool>();
    } else if (negative && !std::numeric_limits<T>::is_signed) {
        // Unsigned fields give a negative value its own message: -1 for a uint16_t field raises
        // "must not be negative" instead of the range text.
        throw py::value_error(std::string(field) + " must not be negative");
    }
    // Bounds come from T. For example, 70000 for a uint16_t field raises "<field> out of range [0,
    // 65535]"; for uint8_t, to_string gets the promoted value, so the text shows 255.
    if (py::reinterpret_borrow<py::object>(v) > py::int_(std::numeric_limits<T>::max()) ||
        py::reinterpret_borrow<py::object>(v) < py::int_(std::numeric_limits<T>::min()))
        throw py::value_error(std::string(field) + " out of range [" + std::to_string(std::numeric_limits<T>::min()) +
                              ", " + std::to_string(std::numeric_limits<T>::max()) + "]");
    // Past the checks v fits in T, so this cast neither wraps nor fails.
    return v.cast<T>();
}

// A sequence as a list of exactly `count` items, or the shape message.
py::list sized(const py::handle& seq, std::size_t count, const std::string& opening, const char* closing) {
    // Any iterable is copied into a new list, and a non-iterable raises TypeError. The length is
    // therefore checked on a snapshot, and the caller's object is left alone.
    py::list items = py::list(py::reinterpret_borrow<py::object>(seq));
    // pybind11 turns std::runtime_error into RuntimeError. The text is opening, count, closing,
    // e.g. "<name> must have exactly N elements" for an N-element field.
    if (items.size() != count) throw std::runtime_error(opening + std::to_string(count) + closing);
    return items;
}

// Each element is copied out with memcpy, since the array lies in a packed record and may be
// misaligned. The result is a fresh list, so changing it alone never reaches the record.
template <typename T, std::size_t N>
py::list read_list(const T (&array)[N]) {
    py::list out;
    for (std::size_t i = 0; i < N; ++i) {
        T v;
        std::memcpy(&v, &array[i], sizeof v);
        out.append(v);
    }
    return out;
}

// Writes a one-level list property: all or nothing.
template <typename T, std::size_t N, typename Convert>
void write_list(T (&array)[N], const py::handle& seq, const char* name, Convert convert) {
    const py::list items = sized(seq, N, std::string(name) + " must have exactly ", " elements");
    T values[N];
    // Every element is converted into the local buffer before any byte of the field changes, so a
    // bad value at any index leaves the whole field as it was.
    for (std::size_t i = 0; i < N; ++i) values[i] = convert(items[i]);
    std::memcpy(array, values, sizeof values);
}

// Writes a two-level list property: the group count first (nothing written
// when wrong), then group by group, so a wrong group leaves the groups before
// it written.
template <typename T, std::size_t G, std::size_t N, typename Convert>
void write_groups(T (&array)[G][N], const py::handle& seq, const char* name, Convert convert) {
    const py::list groups = sized(seq, G, std::string(name) + " must have ", " groups");
    for (std::size_t g = 0; g < G; ++g) {
        // A group of the wrong length raises here, after groups 0 to g-1 were already copied in; a
        // short group 1 leaves group 0 written.
        const py::list items = sized(groups[g], N, std::string("Each ") + name + " group must have ", " elements");
        T values[N];
        for (std::size_t i = 0; i < N; ++i) values[i] = convert(items[i]);
        std::memcpy(array[g], values, sizeof values);
    }
}

// Used as the element converter of the enum list fields; the cast accepts only what pybind11
// accepts for the registered enum type.
template <typename Enum>
Enum to_enum(const py::handle& value) {
    try {
        return value.cast<Enum>();
    } catch (const py::cast_error&) {
        // A refused value becomes TypeError naming the enum's Python class, taken from the
        // registered type, so the message follows the name the enum was bound under.
        throw py::type_error("expected a member of " + std::string(py::str(py::type::of<Enum>().attr("__name__"))));
    }
}

// The list a list property of Settings reads as: a list whose changes in
// place (an element, a slice, sort, +=, ...) are written back into the
// record as an assignment of the whole field, with the same checks; a change
// the field refuses raises and leaves the list and the record as they were,
// so a change that alters the length raises the field's shape message. The
// two-level fields read as such a list of such lists, one per group. Slices,
// copies and pickles are plain lists.
constexpr const char* settings_list_source = R"py(
class SettingsList(list):
    __slots__ = ("_settings", "_field", "_group")

    def __init__(self, items=(), settings=None, field=None, group=None):
        super().__init__(items)
        self._settings, self._field, self._group = settings, field, group

    def __reduce_ex__(self, protocol):
        return (list, (list(self),))

    def _record(self):
        value = getattr(self._settings, self._field)
        return value if self._group is None else value[self._group]

    def _change(self, change, *args, **kwargs):
        if self._settings is None:
            return change(self, *args, **kwargs)
        whole = [list(g) if isinstance(g, list) else g for g in getattr(self._settings, self._field)]
        before = list(self)
        result = change(self, *args, **kwargs)
        try:
            if self._group is None:
                setattr(self._settings, self._field, list(self))
            else:
                rows = [list(g) for g in whole]
                rows[self._group] = list(self)
                setattr(self._settings, self._field, rows)
        except BaseException:
            setattr(self._settings, self._field, whole)
            list.__setitem__(self, slice(None), before)
            raise
        # Show what the record holds now, in the field's own types.
        list.__setitem__(self, slice(None), self._record())
        return result


def _changing(name):
    change = getattr(list, name)

    def method(self, *args, **kwargs):
        return self._change(change, *args, **kwargs)

    method.__name__ = name
    method.__doc__ = change.__doc__
    return method


for _name in ("__setitem__", "__delitem__", "__iadd__", "__imul__", "append", "extend", "insert", "pop",
              "remove", "clear", "sort", "reverse"):
    setattr(SettingsList, _name, _changing(_name))
)py";

// SettingsList, made once at import and kept for the life of the process.
py::handle settings_list_class;

// A top-level SettingsList with no group, so a change to it assigns the whole field through
// setattr.
py::object settings_list(py::list items, const py::object& settings, const char* field) {
    return settings_list_class(items, settings, field);
}

// Builds the two-level view. Each inner SettingsList carries its group index g, so its _change
// rebuilds all rows, replaces row g and assigns the whole field; the outer list carries no group.
template <typename T, std::size_t G, std::size_t N>
py::object settings_groups(const T (&array)[G][N], const py::object& settings, const char* field) {
    py::list groups;
    for (std::size_t g = 0; g < G; ++g) groups.append(settings_list_class(read_list(array[g]), settings, field, g));
    return settings_list(groups, settings, field);
}

// A scalar field of the packed record as a property by value.
#define SETTINGS_SCALAR(cls, name, type)                                                                        \
    cls.def_property(                                                                                           \
        #name,                                                                                                  \
        [](const orvelapi_settings_t& s) {                                                                      \
            type v;                                                                                             \
            std::memcpy(&v, reinterpret_cast<const char*>(&s) + offsetof(orvelapi_settings_t, name), sizeof v); \
            return v;                                                                                           \
        },                                                                                                      \
        [](orvelapi_settings_t& s, const py::object& value) {                                                   \
            const type v = to_field<type>(value, #name);                                                        \
            std::memcpy(reinterpret_cast<char*>(&s) + offsetof(orvelapi_settings_t, name), &v, sizeof v);       \
        })

// Enum fields are read and written as members directly. pybind11 casts the setter's argument to
// the registered enum, so a value of another type is refused before the setter runs.
#define SETTINGS_ENUM(cls, name, type)                              \
    cls.def_property(                                               \
        #name, [](const orvelapi_settings_t& s) { return s.name; }, \
        [](orvelapi_settings_t& s, type v) { s.name = v; })

}  // namespace

// settings_list_class is set inside this function, before Settings is registered, so no list
// getter can run while it is still empty.
void bind_records(py::module_& m) {
    py::class_<device_descriptor>(m, "DeviceDescriptor")
        .def(py::init<>())
        .def(py::init([](std::string serial_number, std::string description) {
                 return device_descriptor{std::move(serial_number), std::move(description)};
             }),
             py::arg("serial_number"), py::arg("description"))
        .def_readwrite("serial_number", &device_descriptor::serial_number)
        .def_readwrite("description", &device_descriptor::description)
        .def("__repr__", [](const device_descriptor& d) {
            return "DeviceDescriptor(sn='" + d.serial_number + "', desc='" + d.description + "')";
        });

    // The channel setter goes through to_field<int8_t>, so it accepts -128 to 127 and raises
    // ValueError outside that range; type is set only with a member of the bound trigger-type
    // enum.
    py::class_<orvelapi_trigger_description_t>(m, "TriggerDescription")
        .def(py::init([] {
            orvelapi_trigger_description_t t;
            // Zeroing every byte gives a default TriggerDescription with type and channel both 0.
            std::memset(&t, 0, sizeof t);
            return t;
        }))
        .def_property(
            "type", [](const orvelapi_trigger_description_t& t) { return t.type; },
            [](orvelapi_trigger_description_t& t, orvelapi_trigger_type_t v) { t.type = v; })
        .def_property(
            "channel", [](const orvelapi_trigger_description_t& t) { return int(t.channel); },
            [](orvelapi_trigger_description_t& t, const py::object& v) { t.channel = to_field<int8_t>(v, "channel"); })
        .def("__repr__", [](const orvelapi_trigger_description_t& t) {
            return "TriggerDescription(type=" + std::to_string(int(t.type)) +
                   ", channel=" + std::to_string(int(t.channel)) + ")";
        });

    // SettingsList is defined by running Python source in a dict of its own, which holds only
    // builtins and a module name.
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    // Python takes a class's __module__ from the global __name__, so SettingsList reports
    // _orvel_py.
    scope["__name__"] = "_orvel_py";
    py::exec(settings_list_source, scope);
    // release() gives up this reference without a decrement, so the class stays alive for the
    // process while the plain handle refers to it.
    settings_list_class = py::object(scope["SettingsList"]).release();

    py::class_<orvelapi_settings_t> settings(m, "Settings");
    settings.def(py::init([] {
        orvelapi_settings_t s;
        // A new Settings starts with every byte zero: all scalars 0, all flags False and each enum
        // field holding the value 0.
        std::memset(&s, 0, sizeof s);
        return s;
    }));
    // Each scalar getter copies the bytes out at the field's offset. Each setter validates with
    // to_field before copying in, so sampling_depth = -1 raises ValueError and leaves the record
    // unchanged.
    SETTINGS_SCALAR(settings, sampling_depth, uint64_t);
    SETTINGS_SCALAR(settings, post_trig_depth, uint64_t);
    SETTINGS_SCALAR(settings, s_clk, uint32_t);
    SETTINGS_ENUM(settings, state_clk_mode, orvelapi_state_clk_mode_t);
    SETTINGS_ENUM(settings, state_clk_src, orvelapi_state_clk_source_t);
    SETTINGS_ENUM(settings, timebase_src, orvelapi_timebase_clk_t);
    SETTINGS_SCALAR(settings, ext_trig_50r, bool);
    SETTINGS_SCALAR(settings, ext_in_threshold_mv, uint16_t);
    SETTINGS_SCALAR(settings, ext_trig_out_polarity, bool);
    SETTINGS_SCALAR(settings, trig_order, uint8_t);
    // List getters take self as a Python object so they can hand it to the SettingsList.
    // s.t_clk[0] = 5 then runs list.__setitem__, setattr(s, "t_clk", whole list) and this setter,
    // which checks the count and each uint32_t.
    settings.def_property(
        "t_clk",
        [](const py::object& self) {
            return settings_list(read_list(self.cast<const orvelapi_settings_t&>().t_clk), self, "t_clk");
        },
        [](orvelapi_settings_t& s, const py::object& v) {
            write_list(s.t_clk, v, "t_clk", [](const py::handle& x) { return to_field<uint32_t>(x, "t_clk"); });
        });
    settings.def_property(
        "thresh_capture_mv",
        [](const py::object& self) {
            return settings_list(read_list(self.cast<const orvelapi_settings_t&>().thresh_capture_mv), self,
                                 "thresh_capture_mv");
        },
        [](orvelapi_settings_t& s, const py::object& v) {
            write_list(s.thresh_capture_mv, v, "thresh_capture_mv",
                       [](const py::handle& x) { return to_field<uint16_t>(x, "thresh_capture_mv"); });
        });
    settings.def_property(
        "vcc_gen_mv",
        [](const py::object& self) {
            return settings_list(read_list(self.cast<const orvelapi_settings_t&>().vcc_gen_mv), self, "vcc_gen_mv");
        },
        [](orvelapi_settings_t& s, const py::object& v) {
            write_list(s.vcc_gen_mv, v, "vcc_gen_mv",
                       [](const py::handle& x) { return to_field<uint16_t>(x, "vcc_gen_mv"); });
        });
    settings.def_property(
        "io_type",
        [](const py::object& self) {
            return settings_list(read_list(self.cast<const orvelapi_settings_t&>().io_type), self, "io_type");
        },
        [](orvelapi_settings_t& s, const py::object& v) {
            // Enum lists use to_enum, so one wrong element raises TypeError. Because write_list
            // converts everything first, no element is written.
            write_list(s.io_type, v, "io_type", to_enum<orvelapi_io_type_t>);
        });
    settings.def_property(
        "io_pull",
        [](const py::object& self) {
            return settings_list(read_list(self.cast<const orvelapi_settings_t&>().io_pull), self, "io_pull");
        },
        [](orvelapi_settings_t& s, const py::object& v) {
            write_list(s.io_pull, v, "io_pull", to_enum<orvelapi_pull_t>);
        });
    // The per-group elements are converted with a plain bool cast, not to_field, so no
    // integer-only check applies here.
    settings.def_property(
        "oci_clk_out_enable",
        [](const py::object& self) {
            return settings_groups(self.cast<const orvelapi_settings_t&>().oci_clk_out_enable, self,
                                   "oci_clk_out_enable");
        },
        [](orvelapi_settings_t& s, const py::object& v) {
            write_groups(s.oci_clk_out_enable, v, "oci_clk_out_enable",
                         [](const py::handle& x) { return x.cast<bool>(); });
        });
    settings.def_property(
        "oci_clk_out_freq",
        [](const py::object& self) {
            return settings_groups(self.cast<const orvelapi_settings_t&>().oci_clk_out_freq, self, "oci_clk_out_freq");
        },
        [](orvelapi_settings_t& s, const py::object& v) {
            // Each frequency must fit uint64_t; a negative or larger value raises ValueError, and
            // on a direct assignment the groups before the failing one stay written.
            write_groups(s.oci_clk_out_freq, v, "oci_clk_out_freq",
                         [](const py::handle& x) { return to_field<uint64_t>(x, "oci_clk_out_freq"); });
        });

    // Transition is read-only from Python: a default one is all zero, and only the constructor
    // writes it.
    py::class_<orvelapi_trs_t>(m, "Transition")
        .def(py::init([] {
            orvelapi_trs_t t;
            std::memset(&t, 0, sizeof t);
            return t;
        }))
        .def_property_readonly("value", [](const orvelapi_trs_t& t) { return int(t.value); })
        .def_property_readonly(
            "sample_index",
            [](const orvelapi_trs_t& t) {
                // sample_index is copied out by offset with memcpy, as for the packed Settings
                // fields, rather than read as a member.
                uint64_t v;
                std::memcpy(&v, reinterpret_cast<const char*>(&t) + offsetof(orvelapi_trs_t, sample_index), sizeof v);
                return v;
            })
        .def("__repr__", [](const orvelapi_trs_t& t) {
            uint64_t v;
            std::memcpy(&v, reinterpret_cast<const char*>(&t) + offsetof(orvelapi_trs_t, sample_index), sizeof v);
            return "Transition(value=" + std::to_string(int(t.value)) + ", sample_index=" + std::to_string(v) + ")";
        });
}

}  // namespace orvel_py
