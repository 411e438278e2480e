#pragma once

// Declares a record field that holds a record of one of the listed classes, or
// nothing (the untyped empty record). The field's value is a ModelObject.
template <typename... Records>
struct Union {
};
