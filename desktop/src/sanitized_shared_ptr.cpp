// Sanitizer builds only. WebKit's JavaScript engine binds to the program's
// copy of the shared_ptr count's members, which the program exports; its
// objects carry no type information the vptr check knows, so a count it
// releases would stop the program. The copy instantiated here, built
// without that check and linked before every library, is the one taken.
#include <memory>

template class std::_Sp_counted_base<__gnu_cxx::_S_atomic>;
