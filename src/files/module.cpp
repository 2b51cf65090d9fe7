// placeholder until the first sources of this module land
namespace files {}
