// placeholder so the core library has a translation unit until its first sources land
namespace core {}
