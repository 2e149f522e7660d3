// Keeps the generated-message library non-empty while the build has no schema to compile.
namespace Vemtra { namespace detail { int protoAnchor = 0; } }
