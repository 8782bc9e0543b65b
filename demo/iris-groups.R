## Classes and clusters from observations with gaps: Anderson's iris
## flowers (datasets::iris) as 2 x 2 matrices, length and width of the
## sepal and the petal, with a third of the 600 measurements hidden at
## random. The species are classified from what is left of each flower, and
## found again without their labels by a mixture of matrix-normal
## components; both are set against the same analyses of the complete
## measurements.
##
## Run it with demo("iris-groups", package = "Tulvane", ask = FALSE). It
## writes the figure tulvane-iris-groups.png into the working directory and
## takes a few seconds.

library(Tulvane)

flowers <- as.matrix(datasets::iris[, 1:4])
species <- datasets::iris$Species
complete <- array(t(flowers), c(2, 2, 150),
                  dimnames = list(c("Length", "Width"), c("Sepal", "Petal"),
                                  NULL))
set.seed(1936)
hidden <- array(runif(600) < 1 / 3, dim(complete), dimnames(complete))
for (i in seq_len(150)) if (all(hidden[, , i])) hidden[1, 1, i] <- FALSE
x <- complete
x[hidden] <- NA
cat(sprintf("%d of 600 measurements hidden; flowers with nothing hidden: %d\n",
            sum(hidden), sum(apply(!hidden, 3, all))))

## Discriminant analysis: the cross-validated error (5 folds) with a
## covariance shared by the species and with one per species
cat("\nCross-validated error of the species, in %:\n")
errors <- sapply(c("shared", "separate"), function(covariance) {
  with_gaps <- mpem_da(x, species, covariance = covariance)
  on_complete <- mpem_da(complete, species, covariance = covariance)
  100 * c(with_gaps = mpem_da_cv(with_gaps, folds = 5, seed = 1)$error,
          complete = mpem_da_cv(on_complete, folds = 5, seed = 1)$error)
})
print(round(errors, 1))

## A flower of which only the petal's width was measured
flower <- array(c(NA, NA, NA, 1.8), c(2, 2, 1), dimnames = dimnames(x[, , 1:2]))
cat("\nA flower with a petal 1.8 cm wide and nothing else measured:\n")
print(round(predict(mpem_da(x, species), flower)$posterior, 3))

## Clusters without the labels: one to three components, covariances
## unstructured or diagonal, compared by BIC. As for the four measurements
## as vectors, BIC prefers two clusters: setosa, and the two others
## together, which overlap.
mixture <- mpem_mixture(x, G = 1:3, row_structure = c("unstructured", "diagonal"),
                        random_starts = 0)
cat("\n")
print(mixture)

adjusted_rand <- function(first, second) {
  counts <- table(first, second)
  pairs <- function(k) sum(k * (k - 1) / 2)
  expected <- pairs(rowSums(counts)) * pairs(colSums(counts)) /
    pairs(length(first))
  (pairs(counts) - expected) /
    ((pairs(rowSums(counts)) + pairs(colSums(counts))) / 2 - expected)
}

## Three clusters, one per species, with the gaps and on the complete data
three <- mpem_mixture(x, G = 3, random_starts = 1)
three_complete <- mpem_mixture(complete, G = 3, random_starts = 1)
agreement <- c(with_gaps = adjusted_rand(three$classification, species),
               complete = adjusted_rand(three_complete$classification, species))
cat("\nThree clusters against the species (adjusted Rand index):\n")
print(round(agreement, 3))
print(table(cluster = three$classification, species))

## The hidden measurements, imputed by the mixture, against their values
imputed <- three$completed[hidden]
cat(sprintf(paste(
  "\nHidden measurements imputed by the three clusters: RMSE %.3f cm, against",
  "%.3f for the mean of each measurement\n"),
  sqrt(mean((imputed - complete[hidden])^2)),
  sqrt(mean((apply(x, c(1, 2), mean, na.rm = TRUE)[which(hidden, arr.ind = TRUE)[, 1:2]] -
               complete[hidden])^2))))

## The figure: the petals, completed by the three clusters (open circles
## where a measurement was imputed), coloured by cluster; and the
## memberships
png("tulvane-iris-groups.png", width = 1000, height = 480, res = 96)
old <- par(mfrow = c(1, 2))
colours <- hcl.colors(three$G, "Dark 3")
petal_gaps <- apply(hidden[, "Petal", ], 2, any)
plot(three$completed["Length", "Petal", ], three$completed["Width", "Petal", ],
     col = colours[three$classification], pch = ifelse(petal_gaps, 1, 19),
     xlab = "petal length (cm)", ylab = "petal width (cm)",
     main = "Petals completed by a mixture of three")
legend("bottomright", legend = c(sprintf("cluster %d", seq_len(three$G)),
                             "measured", "imputed"),
       col = c(colours, "grey40", "grey40"),
       pch = c(rep(15, three$G), 19, 1), bty = "n")
plot(three, which = 3, layout = FALSE)
par(old)
invisible(dev.off())
cat("\nFigure written to tulvane-iris-groups.png\n")
