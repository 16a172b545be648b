// The folder library needs one source until the utilities land.
namespace Util
{
}
