"""A griffe extension for the docs site: a stub function declared only by its overloads (an `.pyi`
gives it no implementation) becomes a member of its class or module, shown with its first
overload's signature and docstring and every overload beside it. Without it griffe keeps such a
function out of the members, and the API reference would lack `HmiDriver.read` and the ASG
registrations."""

from griffe import Class, Extension, GriffeLoader, Module


class OverloadsAsMembers(Extension):
    def on_package(self, *, pkg: Module, loader: GriffeLoader, **kwargs: object) -> None:
        self._promote(pkg)

    def _promote(self, obj: Module | Class) -> None:
        for name, overloads in list(obj.overloads.items()):
            if overloads and name not in obj.members:
                first = overloads[0]
                first.overloads = list(overloads)
                obj.set_member(name, first)
        for member in list(obj.members.values()):
            if not member.is_alias and isinstance(member, (Module, Class)):
                self._promote(member)
