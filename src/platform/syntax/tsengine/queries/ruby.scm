(class name: (constant) @name) @definition.type
(module name: (constant) @name) @definition.module
(singleton_class value: (constant) @name) @definition.type
(method name: (_) @name) @definition.method
(singleton_method name: (_) @name) @definition.method
(assignment left: (constant) @name) @definition.constant
